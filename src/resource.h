// Resource ids of the dialog templates, menus, strings and controls.
#pragma once

#ifndef IDC_STATIC
// Shared by controls that need no id of their own. The guard avoids a redefinition when another
// header has defined it.
#define IDC_STATIC (-1)
#endif

#define IDR_MAINFRAME           128
#define IDD_ABOUTBOX            100
#define IDS_ABOUTBOX            101
#define IDD_KORVELFACTORYTOOL_DIALOG 102
#define IDS_START_BURN          103
#define IDS_STOP_BURN           104
#define IDS_INVALID_FIRMWARE    105
#define IDS_BURN_STOPPED        106
#define IDS_CONNECT_DEVICE      107
#define IDR_MENU_MAIN           129
#define IDD_MAIN_PAGE           130
#define IDD_BURN_PAGE           131
#define IDD_SERIAL_BURN_PAGE    132

// main page
#define IDC_BTN_INSTALL_USB_DRIVER   1000
#define IDC_BTN_INSTALL_UART_DRIVER  1001
#define IDC_BTN_USB_BURN             1004
#define IDC_BTN_SERIAL_TEST          1005
#define IDC_BTN_SERIAL_BURN          1006

// burn pages
#define IDC_EDIT_PACKAGE_PATH   1002
#define IDC_BTN_SELECT_FIRMWARE 1003
// Equal to IDC_BTN_USB_BURN. Control ids need to be unique only within one dialog, so the pages
// may share 1004, 1005 and 1006.
#define IDC_BTN_START_BURN      1004
#define IDC_CELLS_PLACEHOLDER   1005
#define IDC_BTN_SAVE_LABEL      1006
#define IDC_EDIT_SN_PATH        1008
#define IDC_EDIT_SN_ADDRESS     1010
#define IDC_STATIC_HINT         1011
#define IDC_BTN_SET_ADDRESS     1012
#define IDC_BTN_IMPORT_SN       1015
#define IDC_EDIT_BURN_COUNT     1016
#define IDC_CELLS_PANEL         12345

// main dialog
#define IDC_STATIC_FOOTER       1013
#define ID_MENU_EMPTY           32771
#define ID_MENU_ABOUT           32773
// The low four bits must stay zero, since OnSysCommand masks them off before comparing, and the
// value must stay below 0xF000, where the system's own commands begin.
#define IDM_ABOUTBOX            0x0010
