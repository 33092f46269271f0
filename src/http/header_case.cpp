/*
 * Stores recorded names end to end in one string, with a vector of end offsets as the boundaries,
 * and recycles both through spare lists of the thread. record fills the pair, form_of walks it,
 * and the destructor hands the storage on.
 */
#include "http/header_case.hpp"

#include "common/spare_list.hpp"
#include "http/header_map.hpp"

namespace proxy {
namespace {

constexpr std::size_t TEXT_RESERVED = 128;
constexpr std::size_t FORMS_RESERVED = 8;

// Storage of the standard sizes, from records that have ended.
thread_local SpareList<std::string, 32> spare_texts;
thread_local SpareList<std::vector<std::uint32_t>, 32> spare_ends;

}  // namespace

NameForms::~NameForms()
{
    // Only the exact standard capacity is kept; storage that grew past it is freed as usual.
    if (text_.capacity() == TEXT_RESERVED) {
        spare_texts.give(std::move(text_));
    }
    if (ends_.capacity() == FORMS_RESERVED) {
        spare_ends.give(std::move(ends_));
    }
}

void NameForms::record(std::string_view written)
{
    if (ends_.empty()) {
        if (text_.capacity() < TEXT_RESERVED && !spare_texts.take(text_)) {
            text_.reserve(TEXT_RESERVED);
        }
        if (ends_.capacity() < FORMS_RESERVED && !spare_ends.take(ends_)) {
            ends_.reserve(FORMS_RESERVED);
        }
    }
    text_.append(written);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

std::optional<std::string_view> NameForms::form_of(std::string_view lower_name, std::size_t nth) const
{
    // "Host" and "Accept" are held as "HostAccept" with ends 4 and 10, so the second form is bytes
    // 4 to 10. The returned view is good only until the record changes.
    std::uint32_t start = 0;
    for (std::uint32_t end : ends_) {
        std::string_view form(text_.data() + start, end - start);
        start = end;
        if (equals_ignoring_case(form, lower_name)) {
            if (nth == 0) {
                return form;
            }
            --nth;
        }
    }
    return std::nullopt;
}

void append_title_case(std::string& out, std::string_view lower_name)
{
    bool upper_next = true;
    for (char c : lower_name) {
        if (upper_next && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        upper_next = (c == '-');
        out.push_back(c);
    }
}

}  // namespace proxy
