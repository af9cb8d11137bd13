// A message box is a real modal box with an OK button, captioned with the
// module's name, as the framework shows it (Windows build).
#include "platform/afx/afx.h"
#include "platform/afx/win/module.h"

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT) {
    return MessageBoxW(nullptr, lpszText ? lpszText : L"", afx::ModuleName(), nType | MB_TASKMODAL);
}
