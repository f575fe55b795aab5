#pragma once

#include <QAccessible>

#include <dlfcn.h>

// Qt hands accessibility events to an update handler only while an
// assistive technology has switched accessibility on, which never happens on
// the offscreen platform. A test switches the platform's own accessibility
// object on through Qt's exported private functions, looked up at run time:
// where a Qt build lacks them, or its platform keeps an accessibility of its
// own, `switchOn` answers false and the test skips.
class AccessibilitySwitch {
public:
    AccessibilitySwitch() = default;
    ~AccessibilitySwitch() { set(false); }
    AccessibilitySwitch(const AccessibilitySwitch&) = delete;
    AccessibilitySwitch& operator=(const AccessibilitySwitch&) = delete;

    bool switchOn() { return set(true) && QAccessible::isActive(); }

private:
    static bool set(bool active)
    {
        auto* const* integration
            = static_cast<void* const*>(::dlsym(RTLD_DEFAULT, "_ZN22QGuiApplicationPrivate20platform_integrationE"));
        using Accessibility = void* (*)(const void* integration);
        using SetActive = void (*)(void* accessibility, bool active);
        auto accessibility
            = reinterpret_cast<Accessibility>(::dlsym(RTLD_DEFAULT, "_ZNK20QPlatformIntegration13accessibilityEv"));
        auto setActive = reinterpret_cast<SetActive>(::dlsym(RTLD_DEFAULT, "_ZN22QPlatformAccessibility9setActiveEb"));
        if (!integration || !*integration || !accessibility || !setActive)
            return false;
        void* platform = accessibility(*integration);
        if (!platform)
            return false;
        setActive(platform, active);
        return true;
    }
};
