// The program's entry for an application built on the layer (kept apart, so test
// programs that link the layer keep their own main).
#include "afxwin.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return AfxWinMain();
}
