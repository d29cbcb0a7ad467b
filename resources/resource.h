// Resource ids shared by the resource script and the code.
#pragma once

#define IDD_SETTINGS        101
#define IDC_PROFILE_LIST    1002
#define IDC_EDIT_BUTTON     1003
#define IDC_SHUTDOWN_CHECK  1012
