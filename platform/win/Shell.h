#pragma once
// What the window system offers around windows: the notification-area
// (tray) icons, popup menus, message boxes, icons and cursors, the cursor
// position and a few system metrics. Headless, like the windows
// (platform/win/Window.h):
//   - the tray is a store per machine (run/tray in the machine folder),
//     shared by every process; icons of processes that have ended are
//     ignored. plat::test::RestartTaskbar() empties it, as a restarted
//     taskbar would, and posts the registered message "TaskbarCreated" to
//     every top-level window of the desktop;
//   - a popup menu answers the choice a test scripted
//     (plat::test::SetMenuChoice), or dismissal;
//   - a message box answers the scripted answer
//     (plat::test::PushMessageBoxAnswer); without one it prints its caption
//     and text to standard error and takes its default button;
//   - icons are handles to what was loaded (a file or a resource number);
//     an icon file must be an icon (the .ico header), a resource number is
//     taken as it is;
//   - the cursor stands where SetCursorPos put it (the lower right corner of
//     a 1920 x 1080 screen at first).
//
// Faults honoured (plat::test::FailNext): "win.NotifyIcon",
// "win.LoadImage", "win.CreatePopupMenu", "win.InsertMenuItem",
// "win.TrackPopupMenu".

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Window.h"

namespace plat::win {

// ---------------------------------------------------------------------------
// Tray icons

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr DWORD NIM_SETFOCUS = 3;
constexpr DWORD NIM_SETVERSION = 4;
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;
// The record sizes the tray accepts: the layout that ends with the balloon
// flags, and the one with the item GUID after it.
constexpr DWORD kNotifyIconDataSize = 936;
constexpr DWORD kNotifyIconDataGuidSize = 956;
constexpr size_t kTipChars = 128;  // with the terminating zero

struct NotifyIconData {
  DWORD cbSize = 0;
  HWND hWnd = kNoWindow;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = 0;
  wchar_t szTip[kTipChars] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  wchar_t szInfo[256] = {};
  UINT uTimeoutOrVersion = 0;
  wchar_t szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
};

// Adds, changes or removes the icon (hWnd, uID); hWnd must be a window of
// this process (to remove an icon, a window that was). NIM_ADD fails (183) when the icon exists,
// the others (1168) when it does not. Only the fields the flags name are taken.
bool NotifyIcon(DWORD op, const NotifyIconData& data);

// ---------------------------------------------------------------------------
// Popup menus (handles of this process)

constexpr UINT MIIM_STATE = 0x0001;
constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_CHECKMARKS = 0x0008;
constexpr UINT MIIM_TYPE = 0x0010;
constexpr UINT MIIM_DATA = 0x0020;
constexpr UINT MIIM_STRING = 0x0040;
constexpr UINT MIIM_BITMAP = 0x0080;
constexpr UINT MIIM_FTYPE = 0x0100;
constexpr UINT MFT_STRING = 0x0000;
constexpr UINT MFT_SEPARATOR = 0x0800;
constexpr UINT MFS_ENABLED = 0x0000;
constexpr UINT MFS_GRAYED = 0x0003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = 0x0008;
constexpr UINT MFS_DEFAULT = 0x1000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_CENTERALIGN = 0x0004;
constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_TOPALIGN = 0x0000;
constexpr UINT TPM_VCENTERALIGN = 0x0010;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

struct MenuItemInfo {
  UINT cbSize = 0;
  UINT fMask = 0;
  UINT fType = 0;
  UINT fState = 0;
  UINT wID = 0;
  HMENU hSubMenu = 0;
  uintptr_t hbmpChecked = 0;
  uintptr_t hbmpUnchecked = 0;
  uintptr_t dwItemData = 0;
  const wchar_t* dwTypeData = nullptr;  // the text (copied)
  UINT cch = 0;
  uintptr_t hbmpItem = 0;
};

HMENU CreatePopupMenu();
bool DestroyMenu(HMENU menu);
// Inserts before the item at position `item` (byPosition; at or past the
// end appends) or before the item with the command `item`.
bool InsertMenuItem(HMENU menu, UINT item, bool byPosition, const MenuItemInfo& info);
bool RemoveMenu(HMENU menu, UINT item, UINT flags);
// -1 for a handle that is not a menu.
int GetMenuItemCount(HMENU menu);
// The command of the item at the position; (UINT)-1 for none.
UINT GetMenuItemID(HMENU menu, int position);
// Shows the menu at (x, y) for the owner window and waits for the user:
// answers the scripted choice when it is an enabled command item of the
// menu, else 0 (dismissed). With TPM_RETURNCMD the command is the answer;
// otherwise WM_COMMAND with it is posted to the owner (unless TPM_NONOTIFY)
// and the answer is non-zero for a choice.
UINT TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void* params);

// ---------------------------------------------------------------------------
// Message boxes

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_CANCELTRYCONTINUE = 0x0006;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// The button the user pressed.
int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);

// ---------------------------------------------------------------------------
// Icons, cursors, brushes

// A resource by number (MAKEINTRESOURCE) or by name, or a file path.
struct ResourceName {
  ResourceName(int number) : id(static_cast<uint16_t>(number)) {}
  ResourceName(const wchar_t* text) : name(text ? text : L"") {}
  ResourceName(const std::wstring& text) : name(text) {}
  bool IsNumber() const { return name.empty(); }
  uint16_t id = 0;
  std::wstring name;
};

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT IMAGE_CURSOR = 2;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;
constexpr int IDI_APPLICATION = 32512;
constexpr int IDC_ARROW = 32512;
constexpr int WHITE_BRUSH = 0;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;

// An icon, cursor or bitmap handle; 0 with a last error (2/3 for a missing
// file, 13 for a file that is not of the type). A size of 0 takes the
// system's size with LR_DEFAULTSIZE, else the first image's size.
uintptr_t LoadImage(HINSTANCE instance, const ResourceName& name, UINT type, int cx, int cy,
                    UINT flags);
// Shared (stock) handles.
HICON LoadIcon(HINSTANCE instance, const ResourceName& name);
HCURSOR LoadCursor(HINSTANCE instance, const ResourceName& name);
uintptr_t GetStockObject(int object);
// False (1402) for a handle that is not a live icon; shared icons stay.
bool DestroyIcon(HICON icon);
bool DestroyCursor(HCURSOR cursor);

// ---------------------------------------------------------------------------
// Cursor and metrics

bool GetCursorPos(Point* point);
bool SetCursorPos(int x, int y);

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;
int GetSystemMetrics(int index);
UINT GetDoubleClickTime();

}  // namespace plat::win

namespace plat::test {

// One icon of the tray store.
struct TrayIconRecord {
  uint32_t process = 0;
  plat::win::HWND window = plat::win::kNoWindow;
  plat::win::UINT id = 0;
  plat::win::UINT flags = 0;
  plat::win::UINT callbackMessage = 0;
  plat::win::HICON icon = 0;
  std::wstring tip;
  plat::win::DWORD state = 0;
  std::wstring info;
  std::wstring infoTitle;
};
// The icons of the tray, of live processes, in the order they were added.
std::vector<TrayIconRecord> TrayIcons();
// The tray calls of this process, in order: (operation, succeeded).
struct TrayCall {
  plat::win::DWORD op = 0;
  plat::win::HWND window = plat::win::kNoWindow;
  plat::win::UINT id = 0;
  bool succeeded = false;
};
std::vector<TrayCall> TrayCalls();
void ClearTrayCalls();
// The taskbar restarts: the tray forgets every icon and "TaskbarCreated"
// is posted to every top-level window of the desktop.
void RestartTaskbar();
// The user acts on an icon: its callback message goes to its window with
// wParam = the icon's id and lParam = `mouseMessage` (WM_LBUTTONUP, ...).
// False when there is no such icon with a callback message.
bool ClickTrayIcon(plat::win::HWND window, plat::win::UINT id, plat::win::UINT mouseMessage);

// The next TrackPopupMenuEx answers this command (0: the user dismisses the
// menu). Without a script the menu is dismissed.
void SetMenuChoice(plat::win::UINT command);
// The last menu shown: its items, where, for whom and with which flags.
struct MenuItemRecord {
  plat::win::UINT id = 0;
  plat::win::UINT type = 0;
  plat::win::UINT state = 0;
  std::wstring text;
};
struct TrackedMenu {
  plat::win::HMENU menu = 0;
  std::vector<MenuItemRecord> items;
  plat::win::UINT flags = 0;
  int x = 0;
  int y = 0;
  plat::win::HWND owner = plat::win::kNoWindow;
  int count = 0;  // menus shown so far
};
TrackedMenu LastTrackedMenu();
std::vector<MenuItemRecord> MenuItems(plat::win::HMENU menu);

// Answers for the next message boxes, first pushed first used.
void PushMessageBoxAnswer(int answer);
struct MessageBoxRecord {
  plat::win::HWND owner = plat::win::kNoWindow;
  std::wstring text;
  std::wstring caption;
  plat::win::UINT type = 0;
  int answer = 0;
};
// The message boxes this process has shown.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// What an icon handle stands for: its source ("#10500" for a resource
// number, the name, or the file path), size and whether it is live.
struct IconRecord {
  bool live = false;
  std::wstring source;
  plat::win::HINSTANCE instance = 0;
  int cx = 0;
  int cy = 0;
  bool shared = false;
};
IconRecord IconInfo(plat::win::HICON icon);
// Icons loaded and not destroyed (shared ones not counted).
size_t LiveIconCount();

}  // namespace plat::test
