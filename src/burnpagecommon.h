// What the USB and the serial burn page do alike, each with its own controls, image folder
// and message box.
#pragma once

#include "afxwin.h"
#include "firmwaremanager.h"

#include <functional>

// A page's message box: text, caption, type; returns the button pressed.
typedef std::function<int(const wchar_t* text, const wchar_t* caption, UINT type)> PageBox;

// The controls of a burn page the shared steps touch.
struct BurnPageControls {
    CWnd* packagePath;
    CWnd* startBurn;
    CWnd* snPath;
    CWnd* snAddress;
    CWnd* setAddress;
};

extern const wchar_t PACKAGE_FILE_FILTER[];
extern const wchar_t SN_FILE_FILTER[];

// Shows the stored SN path and SN address; the address controls are usable once a list is
// loaded.
void ShowStoredSnSettings(const BurnPageControls& controls);

// Asks whether leaving the page may stop the burn; true when the operator agrees.
bool ConfirmLeaveWhileBurning(const PageBox& box);

// The open-file dialog; false when cancelled.
bool ChooseOpenFile(CWnd* owner, const wchar_t* filter, CString* path);

// Shows the chosen package, unpacks it into the page's folder and enables the start button,
// or says the package is invalid.
void LoadChosenPackage(const BurnPageControls& controls, FirmwareManager& package, const CString& folder,
                       const CString& path, const PageBox& box);

// Shows the chosen SN list and loads it; a loaded list is stored as the SN path and enables
// the address controls.
void ImportChosenSnFile(const BurnPageControls& controls, const CString& path, const PageBox& box);
