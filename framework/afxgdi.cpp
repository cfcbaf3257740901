// GDI owners and device contexts.
#include "afxgdi.h"
#include "afxwin.h"

// Manages the lifetime of GDI objects and device contexts, pairing each acquiring call with its
// own release: DeleteObject, DeleteDC, EndPaint or ReleaseDC. The paint and client contexts leave
// m_owned false, so the base destructor does not also call DeleteDC on their handle.
BOOL CGdiObject::DeleteObject()
{
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return ok;
}

BOOL CFont::CreatePointFont(int pointSize10, LPCWSTR faceName, HDC dc)
{
    LOGFONTW lf = {};
    lf.lfCharSet = DEFAULT_CHARSET;
    if (faceName) lstrcpynW(lf.lfFaceName, faceName, LF_FACESIZE);
    HDC screen = dc ? dc : ::GetDC(nullptr);
    // tenths of a point to device units: points * pixels-per-inch / 72
    POINT pt = {0, MulDiv(::GetDeviceCaps(screen, LOGPIXELSY), pointSize10, 720)};
    ::DPtoLP(screen, &pt, 1);
    // Mapping the origin too cancels any offset of the context's origin, leaving a pure height.
    POINT origin = {0, 0};
    ::DPtoLP(screen, &origin, 1);
    int h = pt.y - origin.y;
    // A negative lfHeight asks for character height rather than cell height: size 90 at 96 pixels
    // per inch gives 96 * 90 / 720 = 12, hence -12 when units are pixels.
    lf.lfHeight = -(h < 0 ? -h : h);
    if (!dc) ::ReleaseDC(nullptr, screen);
    return CreateFontIndirect(&lf);
}

CDC::~CDC()
{
    if (m_owned && m_hDC) ::DeleteDC(m_hDC);
}

BOOL CDC::CreateCompatibleDC(CDC* dc)
{
    if (m_owned && m_hDC) ::DeleteDC(m_hDC);
    m_hDC = ::CreateCompatibleDC(dc ? dc->m_hDC : nullptr);
    m_owned = m_hDC != nullptr;
    return m_owned;
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd->m_hWnd)
{
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC()
{
    ::EndPaint(m_hWnd, &m_ps);
    m_hDC = nullptr;
}

CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr)
{
    m_hDC = ::GetDC(m_hWnd);
}

CClientDC::~CClientDC()
{
    if (m_hDC) ::ReleaseDC(m_hWnd, m_hDC);
    m_hDC = nullptr;
}
