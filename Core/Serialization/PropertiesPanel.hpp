/*
 * Lets an object describe its own editing form as JSON. An object overrides getPropertiesPanel,
 * fills a PropertiesPanel by passing labelled widgets to addWidget, and getProperties then returns
 * the collected descriptions as one array in the order they were added.
 */
#pragma once
// Descriptions of editing widgets that an outside program shows for an object; each
// widget names the key of the object's record it edits.
#include "Core/Serialization/Properties.hpp"

#include <string>
#include <string_view>

namespace vornel {

class UserInterfaceElementTrait
{
  public:
    virtual ~UserInterfaceElementTrait() = default;
    virtual Properties getWidgetDescription() const = 0;
};

class PropertiesPanel
{
  public:
    explicit PropertiesPanel(std::string_view title) : title_(title) {}

    void addWidget(UserInterfaceElementTrait const& widget);
    Properties getProperties() const { return Properties(widgets_); }

  private:
    std::string title_;
    // Starting as an array makes a panel without widgets come out as [] and not as null.
    nlohmann::json widgets_ = nlohmann::json::array();
};

class UserInterfacePropertiesPanelTrait
{
  public:
    virtual ~UserInterfacePropertiesPanelTrait() = default;
    // By default the panel has no widgets and is not visible, so an object with nothing to edit
    // overrides neither method.
    virtual PropertiesPanel getPropertiesPanel() const { return PropertiesPanel(""); }
    virtual bool isPropertiesPanelVisible() const { return false; }
};

class NumberWidgetElement : public UserInterfaceElementTrait
{
  public:
    // Returns the widget itself, so a temporary can be labelled and passed to addWidget in one
    // expression. Do not keep the reference beyond that expression when the widget is a temporary.
    NumberWidgetElement& setLabel(std::string_view label, std::string_view field);
    Properties getWidgetDescription() const override;

  private:
    std::string label_;
    std::string field_;
};

class TextWidgetElement : public UserInterfaceElementTrait
{
  public:
    // The field comes first here, unlike the other widgets.
    TextWidgetElement& setLabel(std::string_view field, std::string_view label);
    Properties getWidgetDescription() const override;

  private:
    bool read_only_ = false;
    std::string field_;
    std::string label_;
};

class ToggleWidgetElement : public UserInterfaceElementTrait
{
  public:
    ToggleWidgetElement& setLabel(std::string_view label, std::string_view field);
    Properties getWidgetDescription() const override;

  private:
    std::string label_;
    std::string field_;
};

} // namespace vornel
