#pragma once
#include "Core/Serialization/Properties.hpp"

#include <string>
#include <string_view>

namespace vornel {

class NameTrait
{
  public:
    virtual ~NameTrait() = default;
    virtual std::string_view getName() const = 0;
};

// A user-given name; owners store it as a nested record {"Name": text} under "Name".
class Name : public NameTrait, public SerializationTrait
{
  public:
    Name() = default;
    explicit Name(std::string text) : text_(std::move(text)) {}
    explicit Name(Properties const& properties) { load(properties); }

    std::string_view getName() const override { return text_; }
    void load(Properties const& properties) override { properties.load(text_, "Name"); }
    void save(Properties& properties) const override { properties.save("Name", text_); }

  private:
    std::string text_;
};

// The name under "Name", saved as the Name record ({"Name": text}). A missing key is the
// record's missing-key error.
inline std::string loadName(Properties const& properties)
{
    Name name;
    properties.load(name, "Name");
    return std::string(name.getName());
}

} // namespace vornel
