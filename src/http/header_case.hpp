#pragma once

// Letter case of header names: the record of the forms a client wrote, so that a
// forwarded request keeps them, and title case for the names we write ourselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// Each field's name exactly as received, in order. The n-th field of a name matches
// the n-th recorded form of that name. One string holds all forms.
class NameForms {
public:
    NameForms() = default;
    NameForms(const NameForms&) = default;
    NameForms(NameForms&&) noexcept = default;
    NameForms& operator=(const NameForms&) = default;
    NameForms& operator=(NameForms&&) noexcept = default;
    // Its storage is kept for the thread's next head.
    ~NameForms();

    void record(std::string_view written);
    std::optional<std::string_view> form_of(std::string_view lower_name, std::size_t nth) const;
    std::size_t size() const { return ends_.size(); }

private:
    std::string text_;
    std::vector<std::uint32_t> ends_;
};

// "content-type" -> "Content-Type": the first letter and every letter after '-' in upper case.
void append_title_case(std::string& out, std::string_view lower_name);

}  // namespace proxy
