/*
 * Serialises a request head by scanning the field list in place: each field looks back for an
 * earlier one of its name and, finding none, writes the whole group. Names compare byte for byte,
 * so two spellings would form two groups.
 */
#include "http/request_head_writer.hpp"

namespace proxy {

void write_request_head(std::string& out, const RequestHead& head, const NameForms& name_forms,
                        std::string_view target)
{
    out.clear();
    out.append(head.method).push_back(' ');
    out.append(target).push_back(' ');
    out.append(head.version == HttpVersion::Http10 ? "HTTP/1.0\r\n" : "HTTP/1.1\r\n");
    std::size_t count = head.headers.size();
    auto fields = head.headers.begin();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = fields[i].name;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) {
            seen = fields[k].name == name;
        }
        if (seen) {
            continue;  // written with the first field of its name
        }
        std::size_t occurrence = 0;
        // Fields a, b, a go out as a, a, b: i = 0 writes both a's as occurrences 0 and 1, and i =
        // 2 is skipped.
        for (std::size_t j = i; j < count; ++j) {
            if (fields[j].name != name) {
                continue;
            }
            auto form = name_forms.form_of(name, occurrence++);
            out.append(form ? *form : std::string_view(name));
            if (fields[j].value.empty()) {
                out.append(":\r\n");
            } else {
                out.append(": ").append(fields[j].value).append("\r\n");
            }
        }
    }
    out.append("\r\n");
}

}  // namespace proxy
