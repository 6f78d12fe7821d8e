/* A stand-in for the programs on the medium that the launcher starts (parvek\parvek.exe and the
 * installer's two). It records that it ran and how: beside itself, in <its own path>.ran, it
 * writes its current directory, its command line as it got it and the show-window value it was
 * started with, one per line, and ends. The file appears whole or not at all. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdLine, int cmdShow) {
  (void)instance;
  (void)previous;
  (void)cmdLine;
  (void)cmdShow;
  char self[MAX_PATH], cwd[MAX_PATH], record[MAX_PATH + 4], part[MAX_PATH + 9];
  /* Both give 0 on failure and a length of at least the buffer's when it is too small. */
  DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
  if (n == 0 || n >= sizeof self)
    return 1;
  n = GetCurrentDirectoryA(sizeof cwd, cwd);
  if (n == 0 || n >= sizeof cwd)
    return 1;
  snprintf(record, sizeof record, "%s.ran", self);
  snprintf(part, sizeof part, "%s.ran.part", self);
  /* WinExec hands its show-window value to the new process through the start-up information. */
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;

  FILE *f = fopen(part, "wb");
  if (!f)
    return 1;
  int ok = fprintf(f, "%s\n%s\n%d\n", cwd, GetCommandLineA(), show) > 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || !MoveFileExA(part, record, MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileA(part);
    return 1;
  }
  return 0;
}
