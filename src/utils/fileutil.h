// Path, folder and file helpers. Paths are used exactly as passed (relative ones against
// the current directory); results are the only reports.
#pragma once

#include "afxstr.h"

#include <string>

BOOL IsPathExist(const CString& path);
BOOL IsDirectory(const CString& path);
// Creates every missing folder along a backslash-separated path; TRUE when the whole path
// is a folder afterwards.
BOOL CreateMultiDir(const CString& path);
// TRUE when a direct sub-folder of folder whose name begins with prefix holds relFile
// (relFile is appended as it stands, normally with its leading backslash).
BOOL FindFileInSubDirs(const CString& folder, const CString& prefix, const CString& relFile);
// The whole current directory, however long (a cut one would make a path built on it name
// some other file); false, with *dir unchanged, when it cannot be read.
bool GetWholeCurrentDirectory(CString* dir);
// The file's whole text (text mode, so CR LF arrives as LF); empty when it does not open.
// std::bad_alloc when the text does not fit in memory (the file is closed all the same):
// callers that read files of unknown size check the size first.
std::string ReadFileToString(const CString& path);
// Deletes a file or a whole folder tree, read-only files included. Links (junctions and
// symbolic links) are removed themselves; what they point to is never touched.
void DeletePath(const CString& path);
