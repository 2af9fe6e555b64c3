// Draws coloured rectangles on the desktop for the capture tests under Wine:
// each argument "left,top,width,height,RRGGBB" becomes a borderless topmost
// tool window filled with that colour; "left,top,width,height,RRGGBB,title"
// an ordinary window with a caption and that title (ASCII), as an
// application's main window. They stay until the program is ended, or for
// the number of seconds the first argument gives.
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
  for (int i = 2; i < argc; ++i) {
    int left = 0, top = 0, width = 0, height = 0;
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
  }
  std::printf("drawn\n");
  std::fflush(stdout);
  DWORD end = GetTickCount() + static_cast<DWORD>(std::atoi(argv[1])) * 1000;
  MSG message;
  while (GetTickCount() < end) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }
  return 0;
}
