#pragma once
// Windows of the family's programs: a window base class whose messages reach
// a virtual method of the window object, an application window with a
// message-loop entry, window-class registration, an icon pair, a
// notification-area (tray) icon and a popup menu.
//
// Every window is created, handled and destroyed on the thread that created
// it (the UI thread). Other threads ask a window to destroy itself with
// Destroy(false) (the command 35001) or to move with PostPosition (the
// command 35002 with a heap record); the shared window procedure
// KC::Windows::WindowProc carries both out on the window's own thread.
//
// Commands from other processes: 35002's record is a pointer into the
// sender's memory, so it is taken only from this process (the window system
// refuses WM_COMMAND with a non-zero lParam from other processes, and the
// window procedure checks the sender once more).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/Shell.h"
#include "platform/win/Window.h"

namespace KC::Windows {

using plat::win::DWORD;
using plat::win::HBRUSH;
using plat::win::HCURSOR;
using plat::win::HICON;
using plat::win::HINSTANCE;
using plat::win::HMENU;
using plat::win::HWND;
using plat::win::LPARAM;
using plat::win::LRESULT;
using plat::win::UINT;
using plat::win::WPARAM;
using ResourceName = plat::win::ResourceName;

// The commands of the shared window procedure (low word of wParam).
constexpr UINT kDestroyCommand = 35001;
constexpr UINT kPositionCommand = 35002;
// The window property that links a window to its object.
extern const wchar_t* const kHandlerProperty;  // "KCWindow2Handler"
// WS_OVERLAPPEDWINDOW.
constexpr DWORD kDefaultStyle = 0x00CF0000;
// How long Destroy(false) waits for a UI thread that does not look at its
// queue (scaled milliseconds) before it leaves the command queued.
constexpr UINT kDestroyWaitMs = 5000;

// The record of the command 35002: SetPosition's arguments.
struct PositionRecord {
  HWND insertAfter = plat::win::kNoWindow;
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  UINT flags = 0;
};

// Posts the command 35002 with a heap copy of `record` to the window; the
// window procedure moves the window and frees the copy. When the post fails
// or the window is gone before the command is handled, the copy is freed
// too. Any thread may call it.
bool PostPosition(HWND window, const PositionRecord& record);

// The shared window procedure of every class made with KC::Windows::Class.
LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class Window;

// A hook that sees every message of a window before its object does.
class IWinMsgHandler {
 public:
  // Answers true when it handled the message; `result` is then the answer.
  virtual bool HandleWinMsg(Window* window, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result) = 0;

 protected:
  ~IWinMsgHandler() = default;
};

namespace Impl {
struct Window;
struct Class;
struct Icon;
struct TrayIcon;
struct PopupMenu;
}  // namespace Impl

// The base of every window object. The object exists before and after its
// window: Create makes the window, Destroy (or the command 35001) ends it.
class Window {
 public:
  // No handle, not created, empty names, the default styles, no parent, an
  // empty rectangle, no hook.
  Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window's messages, from the shared window procedure. Subclasses
  // call plat::win::DefWindowProc for the messages they do not handle.
  virtual LRESULT WinMsgHandler(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // An object that goes while its window lives lets go of the window: later
  // messages get the default handling (35001 still destroys it).
  virtual ~Window();
  // Creates the window with the object as the creation parameter; the
  // handle is known from WM_NCCREATE on.
  virtual bool Create();
  // now = true: destroys the window on the calling thread (its owner).
  // now = false: asks the window's thread with the command 35001 and answers
  // whether it destroyed the window. When that thread does not look at its
  // queue for kDestroyWaitMs (it may be waiting for this very thread), the
  // command is left queued for it and the answer is false.
  virtual bool Destroy(bool now);

  // Always stored (used by Create).
  void SetTitle(const std::wstring& title);
  // Only before Create; ignored while the window exists.
  void SetClassName(const std::wstring& name);
  // Only before Create: the rectangle (x, y, x + width, y + height).
  void SetBounds(int x, int y, int width, int height);
  // ShowWindow, then a redraw; answers ShowWindow's answer.
  bool Show(int command);
  // SetWindowPos, then a redraw; answers SetWindowPos's success.
  bool SetPosition(HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
  bool IsCreated() const;

  // Set by the owner before Create.
  void SetInstance(HINSTANCE instance);
  void SetStyle(DWORD style);
  void SetExStyle(DWORD exStyle);
  void SetParent(HWND parent);
  void SetHook(IWinMsgHandler* hook);  // not owned

  HWND GetHandle() const;
  HINSTANCE GetInstance() const;
  std::wstring GetTitle() const;
  std::wstring GetClassName() const;
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  HWND GetParent() const;
  plat::win::Rect GetBounds() const;
  IWinMsgHandler* GetHook() const;

 private:
  friend LRESULT WindowProc(HWND, UINT, WPARAM, LPARAM);
  std::shared_ptr<Impl::Window> m_impl;
};

// The application's main window, with the entry of its message loop.
class WindowApp : public Window {
 public:
  // Answers the program's exit code; the default answers 0.
  virtual int Run(HINSTANCE instance, HINSTANCE previous, const std::wstring& commandLine,
                  int showCommand);
};

// A window class to register.
class Class {
 public:
  // Style CS_HREDRAW | CS_VREDRAW, the shared window procedure, no extra
  // bytes, no instance, the stock application icon, the arrow cursor, the
  // white brush, no menu, no class name, no small icon.
  Class();
  virtual ~Class();

  void SetClassName(const std::wstring& name);
  void SetMenuName(const std::wstring& name);
  void SetStyle(UINT style);
  void SetWndProc(plat::win::WNDPROC proc);
  void SetClassExtra(int bytes);
  void SetWindowExtra(int bytes);
  void SetInstance(HINSTANCE instance);
  void SetIcon(HICON icon);
  void SetCursor(HCURSOR cursor);
  void SetBackground(HBRUSH brush);
  void SetSmallIcon(HICON icon);

  // Registers the class (the menu name only when not empty); true when it
  // was registered now.
  bool Register();
  bool IsRegistered() const;
  std::wstring GetClassName() const;
  // The record Register passes (its names point into this object).
  plat::win::WndClassEx GetFields() const;

 private:
  std::shared_ptr<Impl::Class> m_impl;
};

// A large and a small icon.
class Icon {
 public:
  Icon();

  // Loads the large icon at the system's size and the small one at 16 x 16
  // from a resource of the instance or, with fromFile, from an icon file.
  // True when either loaded.
  bool Load(HINSTANCE instance, const ResourceName& name, bool fromFile);
  HICON GetIcon() const;
  // The small icon, or the large one when there is no small one.
  HICON GetSmallIcon() const;
  // Destroys both and clears them.
  void Destroy();

 private:
  std::shared_ptr<Impl::Icon> m_impl;
};

// One notification-area icon.
class TrayIcon {
 public:
  TrayIcon();
  // Removes the icon when it was added.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Fills the record: window, id, callback message, the tip cut to 127
  // characters, the icon; flags NIF_MESSAGE | NIF_ICON | NIF_TIP. True.
  bool Set(HWND window, UINT id, UINT callbackMessage, const std::wstring& tip, HICON icon);
  // Adds the icon unless it was added: true when the tray took it.
  bool Add();
  // Adds the icon whatever the flag says (after "TaskbarCreated"). True.
  bool ReAdd();
  // Removes an added icon: true; false when it was not added.
  bool Remove();
  bool IsAdded() const;
  const plat::win::NotifyIconData& GetData() const;

 private:
  std::shared_ptr<Impl::TrayIcon> m_impl;
};

// One popup menu, made with the object and destroyed with it.
class PopupMenu {
 public:
  PopupMenu();
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Removes the item at position 0 until none is left.
  void RemoveAll();
  // Appends the item.
  bool AddItem(const plat::win::MenuItemInfo& item);
  // Shows the menu at the cursor for the owner window and waits: true with
  // the chosen command, false when the user chose nothing.
  bool Track(HWND owner, UINT& command);
  HMENU GetHandle() const;

 private:
  std::shared_ptr<Impl::PopupMenu> m_impl;
};

}  // namespace KC::Windows
