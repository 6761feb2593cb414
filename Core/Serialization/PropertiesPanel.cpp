/*
 * Turns a widget's settings into a small JSON record. setLabel stores the label and the key to
 * edit, getWidgetDescription writes both beside a fixed class name, and addWidget appends the
 * result to the panel.
 */
#include "Core/Serialization/PropertiesPanel.hpp"

namespace vornel {

namespace {

Properties describe(std::string_view className, std::string const& label, std::string const& field)
{
    auto p = Properties::empty();
    p.save("ClassName", std::string(className));
    p.save("Label", label);
    p.save("Field", field);
    return p;
}

} // namespace

void PropertiesPanel::addWidget(UserInterfaceElementTrait const& widget)
{
    // The description is copied as it stands now: call setLabel before adding, as later changes to
    // the widget do not reach the panel. The widget need not outlive this call.
    widgets_.push_back(widget.getWidgetDescription().getJson());
}

NumberWidgetElement& NumberWidgetElement::setLabel(std::string_view label, std::string_view field)
{
    label_ = label;
    field_ = field;
    return *this;
}

Properties NumberWidgetElement::getWidgetDescription() const
{
    return describe("ux.common.NumberWidgetElement", label_, field_);
}

// Both parameters have the same type, so swapped arguments compile and yield a widget that edits
// the wrong key.
TextWidgetElement& TextWidgetElement::setLabel(std::string_view field, std::string_view label)
{
    field_ = field;
    label_ = label;
    return *this;
}

Properties TextWidgetElement::getWidgetDescription() const
{
    auto p = describe("ux.common.TextWidgetElement", label_, field_);
    p.save("IsReadOnly", read_only_);
    return p;
}

ToggleWidgetElement& ToggleWidgetElement::setLabel(std::string_view label, std::string_view field)
{
    label_ = label;
    field_ = field;
    return *this;
}

Properties ToggleWidgetElement::getWidgetDescription() const
{
    return describe("ux.common.ToggleWidgetElement", label_, field_);
}

} // namespace vornel
