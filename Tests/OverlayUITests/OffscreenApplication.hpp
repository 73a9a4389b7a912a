#pragma once

// One Qt application for the whole test binary, on the offscreen platform.

#include <QGuiApplication>

#include <cstdlib>
#include <memory>

namespace murvel::OverlayUI {

inline QGuiApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "OverlayUITests";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QGuiApplication> instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return std::make_unique<QGuiApplication>(argc, argv);
    }();
    return *instance;
}

}  // namespace murvel::OverlayUI
