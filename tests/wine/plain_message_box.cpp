// Shows a message box and nothing else, with the default DLL search: the
// control that shows a planted DLL beside it would be loaded.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  MessageBoxW(nullptr, L"control", L"control", MB_OK);
  return 0;
}
