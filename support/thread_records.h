#pragma once

#include <cstddef>
#include <cstdint>

// Records and values with the layouts of the classic platform thread
// services, so that code written against those services reads the same here.

// A handle value; 0 names nothing, kInvalidHandleValue is the snapshot
// service's failure value.
using SystemHandle = std::uintptr_t;
inline constexpr SystemHandle kInvalidHandleValue = ~SystemHandle { 0 };

// Access rights for opening a thread.
inline constexpr std::uint32_t kThreadTerminate = 0x0001;
inline constexpr std::uint32_t kThreadSuspendResume = 0x0002;
inline constexpr std::uint32_t kThreadSetLimitedInformation = 0x0400;

// Snapshot contents; only threads are offered.
inline constexpr std::uint32_t kTh32csSnapHeapList = 0x01;
inline constexpr std::uint32_t kTh32csSnapProcess = 0x02;
inline constexpr std::uint32_t kTh32csSnapThread = 0x04;
inline constexpr std::uint32_t kTh32csSnapModule = 0x08;
inline constexpr std::uint32_t kTh32csSnapModule32 = 0x10;
inline constexpr std::uint32_t kTh32csInherit = 0x80000000u;

// Layout of THREADENTRY32. The caller sets dwSize to sizeof(ThreadEntry)
// before asking for an entry.
struct ThreadEntry {
    std::uint32_t dwSize;
    std::uint32_t cntUsage;
    std::uint32_t th32ThreadID;
    std::uint32_t th32OwnerProcessID;
    std::int32_t tpBasePri;
    std::int32_t tpDeltaPri;
    std::uint32_t dwFlags;
};
static_assert(sizeof(ThreadEntry) == 28);
static_assert(offsetof(ThreadEntry, th32OwnerProcessID) == 12 && offsetof(ThreadEntry, dwFlags) == 24);

// Window handles are pointer-sized values.
using WindowHandle = std::uintptr_t;

struct CaretRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// Layout of GUITHREADINFO. The caller sets cbSize to sizeof(GuiThreadInfo).
struct GuiThreadInfo {
    std::uint32_t cbSize;
    std::uint32_t flags;
    WindowHandle hwndActive;
    WindowHandle hwndFocus;
    WindowHandle hwndCapture;
    WindowHandle hwndMenuOwner;
    WindowHandle hwndMoveSize;
    WindowHandle hwndCaret;
    CaretRect rcCaret;
};
static_assert(sizeof(GuiThreadInfo) == 8 + 6 * sizeof(WindowHandle) + sizeof(CaretRect));

// Bits of GuiThreadInfo::flags.
inline constexpr std::uint32_t kGuiCaretBlinking = 0x01;
inline constexpr std::uint32_t kGuiInMoveSize = 0x02;
inline constexpr std::uint32_t kGuiInMenuMode = 0x04;
inline constexpr std::uint32_t kGuiSystemMenuMode = 0x08;
inline constexpr std::uint32_t kGuiPopupMenuMode = 0x10;

// Status values of the suspend and resume services.
inline constexpr std::uint32_t kStatusSuccess = 0x00000000;
inline constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008u;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022u;
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BBu;
inline constexpr std::uint32_t kStatusProcessIsTerminating = 0xC000010Au;
