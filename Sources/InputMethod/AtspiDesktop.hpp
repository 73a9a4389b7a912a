#pragma once

// The accessibility tree over the session's AT-SPI bus, spoken with GDBus on a
// connection of its own, with the focused object followed through the
// applications' focus events. (libatspi is not used: it is not thread-safe,
// and it hands the direct connections it opens to GTK applications to the
// process's default main context, that is, to the main thread, which then
// reads the replies its own calls wait for.)

#include "InputMethod/AccessibleTree.hpp"

#include <cstdint>
#include <memory>

namespace murvel::InputMethod {

class AtspiDesktop final : public AccessibleDesktop {
public:
    // Nothing when the AT-SPI bus cannot be reached. The focus events arrive on
    // the calling thread's default main context (push the thread's own first);
    // every later call belongs to that thread.
    static std::shared_ptr<AtspiDesktop> connect();
    ~AtspiDesktop() override;
    AtspiDesktop(const AtspiDesktop&) = delete;
    AtspiDesktop& operator=(const AtspiDesktop&) = delete;

    std::shared_ptr<Accessible> focused() override;
    // The object the last focus event named (or the last search found) while
    // it keeps the focus; never searches.
    std::shared_ptr<Accessible> focusedByEvents();
    // The bounded search focused() falls back to, whatever the events said
    // (to compare the two).
    std::shared_ptr<Accessible> searchFocus();
    // Focus events received so far, from any application.
    std::uint64_t focusEventsSeen() const;
    std::shared_ptr<Accessible> root() override;
    // The bus closed under it (the accessibility bus went away): it answers
    // nothing any more, and a new connect() is needed.
    bool closed() const;

    struct Impl;

private:
    explicit AtspiDesktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace murvel::InputMethod
