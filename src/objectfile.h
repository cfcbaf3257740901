// A serialisable object kept whole in one file: read in load mode, written through a
// temporary file that then replaces the old one, so the file is never left half written.
#pragma once

#include "afx.h"

enum class ObjectFileLoad {
    absent,   // no such file: nothing read
    loaded,
    kept,     // it could not be opened or read now (shared, locked, no rights): left as it is
    deleted,  // its contents are damaged: deleted; what was read before the damage stays
};

// why (optional) gets the reason of a kept or deleted file.
ObjectFileLoad LoadObjectFile(CObject& object, const CString& path, CString* why = nullptr);
// True when path now holds the object; otherwise the old file is left as it was and why
// (optional) tells what failed.
bool SaveObjectFile(CObject& object, const CString& path, CString* why = nullptr);
