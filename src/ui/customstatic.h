// The cell building blocks of the burn pages: a static text drawn without a background
// of its own that makes its parent repaint under it at every text change, and the device
// cell (title, label, progress bar and status line) laid out in a rectangle.
#pragma once

#include "afxctl.h"
#include "afxgdi.h"

class CCustomStatic : public CStatic {
    DECLARE_DYNAMIC(CCustomStatic)
public:
    CCustomStatic() = default;
    ~CCustomStatic() override = default;

    bool HasBackground() const { return m_background.GetSafeHandle() != nullptr; }

protected:
    LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
    HBRUSH CtlColor(CDC* dc, UINT ctlColor);
    BOOL OnEraseBkgnd(CDC* dc);

    DECLARE_MESSAGE_MAP()

private:
    // Made at the first erase from the parent's surface, then kept: the size of the
    // control at that moment, compatible with the parent's device context.
    CBitmap m_background;
};

class DeviceCell {
public:
    explicit DeviceCell(CWnd* parent);
    DeviceCell(const DeviceCell&) = delete;
    DeviceCell& operator=(const DeviceCell&) = delete;

    // Creates the four windows with the ids first .. first + 3; returns first + 4.
    UINT Create(const RECT& rect, UINT firstId);

    // Each one window call; safe from any thread that holds no lock the user interface
    // thread may wait for.
    void SetTitle(const CString& text);
    void SetStatus(const CString& text);
    void SetProgress(int percent);
    void ShowError(int code, const CString& description);
    void SetLabel(const CString& text);
    CString GetLabel() const;
    void ShowLabel(bool show);
    void EnableChildren(bool enable);

    // For the pages' tests and layout checks.
    CEdit& TitleEdit() { return m_title; }
    CEdit& LabelEdit() { return m_label; }
    CProgressCtrl& Progress() { return m_progress; }
    CCustomStatic& StatusLine() { return m_status; }

private:
    CEdit m_title;
    CEdit m_label;
    CProgressCtrl m_progress;
    CCustomStatic m_status;
    CWnd* m_parent;
    CRect m_rect;
    int m_marginLeft = 4;
    int m_marginTop = 2;
    int m_marginRight = 4;
    int m_marginBottom = 2;
    int m_gap = 2;
    CFont m_font;
};
