#include "profiles/profiles.h"
// Placeholder until the dialog lands.
INT_PTR CALLBACK SettingsDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
