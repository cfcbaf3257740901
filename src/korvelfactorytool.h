// The application object: one copy per logon session, running the main dialog modally.
#pragma once

#include "afxwin.h"

// The semaphore whose name marks a running copy in this logon session.
extern const wchar_t KORVEL_INSTANCE_NAME[];   // "KorvelFactoryTool"

class CKorvelFactoryToolApp : public CWinApp {
    DECLARE_DYNAMIC(CKorvelFactoryToolApp)
public:
    CKorvelFactoryToolApp();

    // Always FALSE: the dialog's modal loop is the program's only message loop.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

// True when another copy already holds the semaphore. The handle is kept open for the
// life of the process on purpose: only the name's existence matters, and the system
// drops it when the process ends.
bool AnotherInstanceRuns();

extern CKorvelFactoryToolApp theApp;
