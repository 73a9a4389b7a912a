#pragma once

// The accessory button beside the caret's line, never over the text typed:
// the coordinator gives the caret, this gives the button the line across the
// field (left of the field, or right of it where the screen leaves no room).

#include "ContextCapture/FieldReader.hpp"
#include "MurvelAppCore/AccessoryPresenting.hpp"

#include <memory>

namespace murvel::InputMethod {

class ImeAccessory final : public AccessoryPresenting {
public:
    ImeAccessory(std::shared_ptr<AccessoryPresenting> button, std::shared_ptr<FieldReader> reader)
        : button_(std::move(button)), reader_(std::move(reader)) {}

    void setOnClick(std::function<void()> onClick) override { button_->setOnClick(std::move(onClick)); }
    void show(const Rect& caret) override;
    void hide() override { button_->hide(); }

private:
    std::shared_ptr<AccessoryPresenting> button_;
    std::shared_ptr<FieldReader> reader_;
};

}  // namespace murvel::InputMethod
