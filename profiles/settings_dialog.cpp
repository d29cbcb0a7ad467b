// The settings dialog (template 101): lists the profiles, takes the choice
// and the shut-down option, and opens the profile file in its editor.
#include "profiles/profiles.h"

#include <shellapi.h>
#include <string.h>

// Adds one listed name to the combo box. The name keeps the LF that ends
// its header line, and the combo box would draw that LF as a box glyph, so
// the entry shows the name without it. Each name becomes exactly one entry,
// so an entry's position stays its profile number.
static void AddShownName(const char *name, void *context)
{
    HWND dialog = (HWND)context;
    char shown[ListPieceSize];
    size_t length = strnlen(name, sizeof shown - 1);
    memcpy(shown, name, length);
    if (length > 0 && shown[length - 1] == '\n')
        length--;
    shown[length] = '\0';
    SendDlgItemMessageA(dialog, IDC_PROFILE_LIST, CB_ADDSTRING, 0, (LPARAM)shown);
}

static INT_PTR FillDialog(HWND dialog)
{
    if (ListProfiles(ProfileFilePath, AddShownName, dialog) == ProfileFileNotOpened)
        return FALSE;   // empty list, nothing selected, box clear, no focus set
    // A position outside the list selects nothing.
    SendDlgItemMessageA(dialog, IDC_PROFILE_LIST, CB_SETCURSEL, (WPARAM)CurrentSettings.profileIndex, 0);
    CheckDlgButton(dialog, IDC_SHUTDOWN_CHECK, (UINT)CurrentSettings.shutdownAfterFinish);
    return TRUE;        // the system focuses the first tab stop, the OK button
}

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    if (message == WM_INITDIALOG)
        return FillDialog(dialog);
    if (message != WM_COMMAND)
        return FALSE;

    switch (LOWORD(wParam)) {
    case IDOK:
        // CB_GETCURSEL answers CB_ERR (-1) when nothing is selected.
        CurrentSettings.profileIndex =
            (int32_t)SendDlgItemMessageA(dialog, IDC_PROFILE_LIST, CB_GETCURSEL, 0, 0);
        CurrentSettings.shutdownAfterFinish = (int32_t)IsDlgButtonChecked(dialog, IDC_SHUTDOWN_CHECK);
        EndDialog(dialog, 1);
        break;
    case IDCANCEL:   // also Escape and the close box
        EndDialog(dialog, 2);
        break;
    case IDC_EDIT_BUTTON:
        // The editor runs on its own; a failure to start it is not reported,
        // and the list is not read again while the dialog stays open.
        ShellExecuteA(dialog, "open", ProfileFilePath, NULL, NULL, SW_SHOWNORMAL);
        break;
    }
    return FALSE;
}

void ShowSettingsDialog(HWND owner, HINSTANCE instance)
{
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_SETTINGS), owner, SettingsDialogProc, 0);
}
