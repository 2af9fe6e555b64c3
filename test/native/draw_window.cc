// Draws coloured rectangles on the desktop for the capture tests under Wine:
// each argument "left,top,width,height,RRGGBB" becomes a borderless topmost
// tool window filled with that colour; "left,top,width,height,RRGGBB,title"
// an ordinary window with a caption and that title (ASCII), as an
// application's main window; "move:<ms>,<left>,<top>" moves the window made
// before it there after that many milliseconds. They stay until the program
// is ended, or for the number of seconds the first argument gives.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ERASEBKGND) {
    RECT area;
    GetClientRect(window, &area);
    FillRect(reinterpret_cast<HDC>(wParam), &area,
             reinterpret_cast<HBRUSH>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND)));
    return 1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: draw_window <seconds> left,top,width,height,RRGGBB...\n");
    return 2;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND last = nullptr;
  struct Move {
    HWND window;
    DWORD atMs;
    int left, top;
  };
  Move moves[8] = {};
  int moveCount = 0;
  for (int i = 2; i < argc; ++i) {
    int left = 0, top = 0, width = 0, height = 0;
    unsigned atMs = 0;
    if (std::sscanf(argv[i], "move:%u,%d,%d", &atMs, &left, &top) == 3) {
      if (last == nullptr || moveCount == 8) return 2;
      moves[moveCount++] = Move{last, atMs, left, top};
      continue;
    }
    unsigned rgb = 0;
    int titleAt = -1;
    if (std::sscanf(argv[i], "%d,%d,%d,%d,%x,%n", &left, &top, &width, &height, &rgb, &titleAt) < 5)
      return 2;
    wchar_t title[128] = {};
    if (titleAt > 0) MultiByteToWideChar(CP_ACP, 0, argv[i] + titleAt, -1, title, 127);
    wchar_t name[32];
    swprintf(name, 32, L"tarvim-draw-%d", i);
    WNDCLASSW type{};
    type.lpfnWndProc = windowProc;
    type.hInstance = instance;
    type.lpszClassName = name;
    type.hbrBackground = CreateSolidBrush(RGB(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff));
    RegisterClassW(&type);
    HWND window =
        titleAt > 0
            ? CreateWindowExW(0, name, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, left, top, width,
                              height, nullptr, nullptr, instance, nullptr)
            : CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name, name, WS_POPUP | WS_VISIBLE,
                              left, top, width, height, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 3;
    UpdateWindow(window);
    last = window;
  }
  std::printf("drawn\n");
  std::fflush(stdout);
  DWORD start = GetTickCount();
  DWORD end = start + static_cast<DWORD>(std::atoi(argv[1])) * 1000;
  MSG message;
  while (GetTickCount() < end) {
    for (Move& move : moves)
      if (move.window != nullptr && GetTickCount() - start >= move.atMs) {
        SetWindowPos(move.window, nullptr, move.left, move.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        move.window = nullptr;
      }
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }
  return 0;
}
