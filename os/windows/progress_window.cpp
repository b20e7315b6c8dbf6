#include <windows.h>

#include "os/progress_window.h"
#include "signal_event.h"

// Set by os_progress_window_show_until, on the watching thread that serves
// the window.
static const wchar_t *window_title = L"";
static uint64_t total_bytes = 0;
static uint64_t (*bytes_written)() = nullptr;
static unsigned redraw_ms = 0;

static int const window_width = 420, window_height = 120, margin = 14, bar_height = 18;

// user32, loaded by the watcher only when the window is to show, so that a
// start without one imports and loads nothing more.
static decltype(&RegisterClassW) register_class;
static decltype(&CreateWindowExW) create_window;
static decltype(&DestroyWindow) destroy_window;
static decltype(&ShowWindow) show_window;
static decltype(&DefWindowProcW) default_window_procedure;
static decltype(&MsgWaitForMultipleObjects) wait_for_messages;
static decltype(&PeekMessageW) peek_message;
static decltype(&DispatchMessageW) dispatch_message;
static decltype(&SetTimer) set_timer;
static decltype(&InvalidateRect) invalidate_rect;
static decltype(&BeginPaint) begin_paint;
static decltype(&EndPaint) end_paint;
static decltype(&GetClientRect) get_client_rect;
static decltype(&FillRect) fill_rect;
static decltype(&FrameRect) frame_rect;
static decltype(&DrawTextW) draw_text;
static decltype(&GetSysColorBrush) system_brush;
static decltype(&GetSystemMetrics) system_metric;
static decltype(&LoadCursorW) load_cursor;

template <typename Function>
static bool bind(HMODULE module, const char *name, Function *to) {
  *to = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return *to != nullptr;
}

static bool load_user32() {
  HMODULE const module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module != nullptr && bind(module, "RegisterClassW", &register_class) &&
         bind(module, "CreateWindowExW", &create_window) && bind(module, "DestroyWindow", &destroy_window) && bind(module, "ShowWindow", &show_window) &&
         bind(module, "DefWindowProcW", &default_window_procedure) &&
         bind(module, "MsgWaitForMultipleObjects", &wait_for_messages) &&
         bind(module, "PeekMessageW", &peek_message) && bind(module, "DispatchMessageW", &dispatch_message) &&
         bind(module, "SetTimer", &set_timer) && bind(module, "InvalidateRect", &invalidate_rect) &&
         bind(module, "BeginPaint", &begin_paint) && bind(module, "EndPaint", &end_paint) &&
         bind(module, "GetClientRect", &get_client_rect) && bind(module, "FillRect", &fill_rect) &&
         bind(module, "FrameRect", &frame_rect) && bind(module, "DrawTextW", &draw_text) &&
         bind(module, "GetSysColorBrush", &system_brush) && bind(module, "GetSystemMetrics", &system_metric) &&
         bind(module, "LoadCursorW", &load_cursor);
}

/// The width of the bar's filled part: written bytes of the total, at most
/// all of it (a file may be written again within one start).
static LONG filled_width(LONG width) {
  if (total_bytes == 0) return 0;
  uint64_t const written = bytes_written();
  if (written >= total_bytes) return width;
  return static_cast<LONG>(static_cast<double>(width) * static_cast<double>(written) / static_cast<double>(total_bytes));
}

static void paint(HWND window) {
  PAINTSTRUCT painting;
  HDC const dc = begin_paint(window, &painting);
  RECT client;
  get_client_rect(window, &client);
  RECT text = {margin, margin, client.right - margin, client.bottom - margin - bar_height};
  draw_text(dc, window_title, -1, &text, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  RECT bar = {margin, client.bottom - margin - bar_height, client.right - margin, client.bottom - margin};
  frame_rect(dc, &bar, system_brush(COLOR_WINDOWTEXT));
  RECT filled = {bar.left + 2, bar.top + 2, bar.left + 2, bar.bottom - 2};
  filled.right += filled_width(bar.right - bar.left - 4);
  fill_rect(dc, &filled, system_brush(COLOR_HIGHLIGHT));
  end_paint(window, &painting);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_TIMER:
      // The bar only grows, so the background needs no erasing.
      invalidate_rect(window, nullptr, FALSE);
      return 0;
    case WM_CLOSE:
      return 0;  // it closes when unpacking ends, not before
    default:
      return default_window_procedure(window, message, w, l);
  }
}

/// The window, centred on the screen and not yet shown, with a timer that
/// repaints the bar; null when it cannot be made.
static HWND open_window() {
  if (!load_user32()) return nullptr;
  HINSTANCE const instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = load_cursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszClassName = L"KorbixUnpackProgress";
  if (register_class(&window_class) == 0) return nullptr;
  int const x = (system_metric(SM_CXSCREEN) - window_width) / 2;
  int const y = (system_metric(SM_CYSCREEN) - window_height) / 2;
  HWND const made = create_window(0, window_class.lpszClassName, window_title,
                                  WS_OVERLAPPED | WS_CAPTION,  // no close button
                                  x, y, window_width, window_height,
                                  nullptr,  // no owner
                                  nullptr,  // no menu
                                  instance, nullptr);
  if (made != nullptr) set_timer(made, 1, redraw_ms, nullptr);
  return made;
}

/// Serves the window's messages until `stop_event` is set.
static void serve_until_set(HANDLE stop_event) {
  for (;;) {
    MSG message;
    while (peek_message(&message, nullptr, 0, 0, PM_REMOVE)) dispatch_message(&message);
    DWORD const woken = wait_for_messages(1, &stop_event, FALSE, INFINITE, QS_ALLINPUT);
    if (woken != WAIT_OBJECT_0 + 1) return;  // stopped, or the wait failed
  }
}

void os_progress_window_show_until(const char16_t *title, uint64_t total, uint64_t (*written)(), unsigned every_ms,
                                   OsSignal *stop) {
  window_title = reinterpret_cast<const wchar_t *>(title);
  total_bytes = total;
  bytes_written = written;
  redraw_ms = every_ms;
  HWND const window = open_window();
  if (window == nullptr) return;
  HANDLE const stop_event = *os_signal_event(stop);
  if (WaitForSingleObject(stop_event, 0) == WAIT_TIMEOUT) {
    show_window(window, SW_SHOW);
    serve_until_set(stop_event);
  }
  destroy_window(window);
}
