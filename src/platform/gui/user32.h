#pragma once
// The window routines the list code was written against, mapped onto Qt.

#include <cstdint>

class QWidget;

namespace user32 {

constexpr uint32_t LVM_SETCOLUMNWIDTH = 0x101E;
constexpr intptr_t LVSCW_AUTOSIZE_USEHEADER = -2;

// Freezes drawing of one window until called again with nullptr; one window at
// a time. False when another window is already locked.
bool LockWindowUpdate(QWidget* window);

// LVM_SETCOLUMNWIDTH on a ListView: wParam is the column, lParam a width in
// pixels or LVSCW_AUTOSIZE_USEHEADER (the larger of the widest cell and the
// header). Other messages and windows answer 0.
intptr_t SendMessageA(QWidget* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace user32
