#pragma once

// The accessibility tree over libatspi: the AT-SPI bus of the session, with
// the focused object followed through its focus events on the GLib main loop.

#include "InputMethod/AccessibleTree.hpp"

#include <memory>

namespace murvel::InputMethod {

class AtspiDesktop final : public AccessibleDesktop {
public:
    // Nothing when libatspi cannot start (no session bus). Every later call,
    // and the focus events, belong to the thread whose default main context
    // is `context` (a GMainContext*): libatspi is not thread-safe.
    static std::shared_ptr<AtspiDesktop> connect(void* context);
    ~AtspiDesktop() override;
    AtspiDesktop(const AtspiDesktop&) = delete;
    AtspiDesktop& operator=(const AtspiDesktop&) = delete;

    std::shared_ptr<Accessible> focused() override;
    std::shared_ptr<Accessible> root() override;

    struct Impl;

private:
    explicit AtspiDesktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murvel::InputMethod
