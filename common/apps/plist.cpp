/*
 * Parses an XML property list into a tree of PlistValue. Reader walks the text with a single
 * position, and read_value and read_children call each other to follow the nesting. A failure at
 * any depth passes straight up as false, and plist_parse_text then hands out an empty dictionary
 * in place of a partial tree. Reading a file adds loading its bytes and the same empty result when
 * it cannot be opened.
 */
#include "common/apps/plist.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A small reader of the XML that plists use: elements, text with the five
// entities and character references, comments, the declaration and the
// document type; nothing else of XML is needed.
class Reader {
  public:
    // Keeps a reference, so the string must outlive the reader.
    explicit Reader(const std::string &s) : s_(s) {}

    // The next start tag's name (self_closing set for "<x/>"), skipping
    // white space, comments and declarations; false at anything else.
    bool start(std::string *name, bool *self_closing) {
        if (!skip()) return false;
        // An end tag is refused and left in place, having cost no more than the white space and
        // comments before it.
        if (s_.compare(at_, 1, "<") != 0 || s_.compare(at_, 2, "</") == 0) return false;
        size_t end = s_.find('>', at_);
        if (end == std::string::npos) return false;
        // Attributes are dropped: '<plist version="1.0">' gives "plist". For "<true/>" the slash
        // comes off first, leaving "true".
        std::string tag = s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        *self_closing = !tag.empty() && tag.back() == '/';
        if (*self_closing) tag.pop_back();
        *name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        return !name->empty();
    }
    // Whether an end tag of this name comes next; consumed when it does.
    bool end(const std::string &name) {
        if (!skip()) return false;
        std::string want = "</" + name;
        // On a mismatch the position stays at the next tag, so read_children can ask for an end
        // tag first and then try a start tag at the same place.
        if (s_.compare(at_, want.size(), want) != 0) return false;
        size_t close = s_.find('>', at_);
        if (close == std::string::npos) return false;
        at_ = close + 1;
        return true;
    }
    // The text up to the end tag of this name, entities decoded.
    bool text(const std::string &name, std::string *out) {
        // White space is not skipped here, so a string keeps its leading and trailing blanks. The
        // text runs to the nearest matching end tag, and decode refuses a "<" within it, so an
        // element or comment inside text fails the parse.
        size_t close = s_.find("</" + name, at_);
        if (close == std::string::npos) return false;
        if (!decode(s_.substr(at_, close - at_), out)) return false;
        at_ = close;
        return end(name);
    }

  private:
    // Returns false at the end of the input. at_ may equal the size but not pass it, since
    // string::compare throws beyond the end.
    bool skip() {
        for (;;) {
            while (at_ < s_.size() && isspace((unsigned char)s_[at_])) at_++;
            // Comments are tested before "<!", which they also match; otherwise a ">" inside a
            // comment would end it early.
            if (s_.compare(at_, 4, "<!--") == 0) {
                size_t e = s_.find("-->", at_);
                if (e == std::string::npos) return false;
                at_ = e + 3;
            } else if (s_.compare(at_, 2, "<?") == 0 || s_.compare(at_, 2, "<!") == 0) {
                size_t e = s_.find('>', at_);
                if (e == std::string::npos) return false;
                at_ = e + 1;
            } else {
                return at_ < s_.size();
            }
        }
    }
    // Encodes one code point in one to four bytes; U+20AC, for example, takes the third branch and
    // gives E2 82 AC. The caller has already limited c to 0x10FFFF.
    static void utf8(unsigned long c, std::string *out) {
        if (c < 0x80) {
            *out += (char)c;
        } else if (c < 0x800) {
            *out += (char)(0xC0 | c >> 6), *out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += (char)(0xE0 | c >> 12), *out += (char)(0x80 | (c >> 6 & 0x3F)),
                *out += (char)(0x80 | (c & 0x3F));
        } else {
            *out += (char)(0xF0 | c >> 18), *out += (char)(0x80 | (c >> 12 & 0x3F));
            *out += (char)(0x80 | (c >> 6 & 0x3F)), *out += (char)(0x80 | (c & 0x3F));
        }
    }
    static bool decode(const std::string &raw, std::string *out) {
        out->clear();
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '<') return false;
            if (raw[i] != '&') {
                *out += raw[i];
                continue;
            }
            size_t semi = raw.find(';', i);
            if (semi == std::string::npos) return false;
            std::string e = raw.substr(i + 1, semi - i - 1);
            if (e == "lt")
                *out += '<';
            else if (e == "gt")
                *out += '>';
            else if (e == "amp")
                *out += '&';
            else if (e == "quot")
                *out += '"';
            else if (e == "apos")
                *out += '\'';
            else if (e.size() > 1 && e[0] == '#') {
                char *end;
                // "&#x41;" is read in base 16 after the "x" and "&#65;" in base 10 after the "#";
                // both give "A". A reference without digits, such as "&#x;", yields 0 and is
                // refused with the zero character.
                unsigned long c =
                    e[1] == 'x' ? strtoul(e.c_str() + 2, &end, 16) : strtoul(e.c_str() + 1, &end, 10);
                if (*end || c == 0 || c > 0x10FFFF) return false;
                utf8(c, out);
            } else {
                return false;
            }
            // Resumes after the semicolon, so decoded text is not decoded again: "&amp;lt;"
            // becomes "&lt;", not "<".
            i = semi;
        }
        return true;
    }

    const std::string &s_;
    size_t at_ = 0;
};

bool read_value(Reader &r, const std::string &name, bool self_closing, PlistValue *out, int depth);

// Fills a dictionary or an array until its end tag. out->type must already be set, because it
// decides whether children are read as key and value pairs or as bare values.
bool read_children(Reader &r, const std::string &name, PlistValue *out, int depth) {
    for (;;) {
        if (r.end(name)) return true;
        std::string child;
        bool closed;
        if (!r.start(&child, &closed)) return false;
        if (out->type == PlistValue::Dict) {
            std::string key;
            if (child != "key" || (!closed && !r.text("key", &key))) return false;
            if (!r.start(&child, &closed)) return false;
            PlistValue v;
            if (!read_value(r, child, closed, &v, depth + 1)) return false;
            // Entries keep the file's order, and a repeated key is stored again rather than
            // replaced.
            out->entries.push_back({key, std::move(v)});
        } else {
            PlistValue v;
            if (!read_value(r, child, closed, &v, depth + 1)) return false;
            out->items.push_back(std::move(v));
        }
    }
}

bool read_value(Reader &r, const std::string &name, bool self_closing, PlistValue *out, int depth) {
    // Bounds the recursion, so deeply nested input fails the parse instead of exhausting the
    // stack. The top dictionary is depth 0, and each level of nesting adds one.
    if (depth > 64) return false;
    if (name == "dict" || name == "array") {
        out->type = name == "dict" ? PlistValue::Dict : PlistValue::Array;
        return self_closing || read_children(r, name, out, depth);
    }
    if (name == "true" || name == "false") {
        out->type = PlistValue::Bool;
        out->truth = name == "true";
        return self_closing || r.end(name);
    }
    // Dates and data are kept as their text, with no date parsing or base64 decoding. "<string/>"
    // gives an empty string, while "<integer/>" fails, as a number needs some text.
    if (name == "string" || name == "date" || name == "data" || name == "integer" || name == "real") {
        std::string t;
        if (!self_closing && !r.text(name, &t)) return false;
        if (name == "integer" || name == "real") {
            char *end;
            out->type = PlistValue::Number;
            out->number = strtod(t.c_str(), &end);
            while (*end && isspace((unsigned char)*end)) end++;
            return !t.empty() && *end == 0;
        }
        out->type = PlistValue::String;
        out->text = t;
        return true;
    }
    return false;
}

} // namespace

// The first entry with the key decides: if its value is not a string the result is empty, even
// when a later duplicate holds one.
std::string PlistValue::string_of(const std::string &key) const {
    for (const auto &e : entries)
        if (e.first == key) return e.second.type == String ? e.second.text : std::string();
    return std::string();
}

bool plist_parse_text(const std::string &xml, PlistValue *dict) {
    Reader r(xml);
    std::string name;
    bool closed;
    PlistValue top;
    // The order matters, as name and closed are reused for both tags. The root must be an open
    // plist element holding one dict, so "<plist/>" or an array at the top fails, while "<dict/>"
    // inside is a valid empty dictionary.
    bool ok = r.start(&name, &closed) && name == "plist" && !closed && r.start(&name, &closed) &&
              name == "dict" && read_value(r, name, closed, &top, 0) && r.end("plist");
    *dict = ok ? std::move(top) : PlistValue{PlistValue::Dict, {}, 0, false, {}, {}};
    return ok;
}

PlistValue plist_read_file(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    PlistValue d;
    // Set before the open is checked, so a file that cannot be opened gives an empty dictionary,
    // as a failed parse does. ok tells these from a file whose dictionary is truly empty.
    d.type = PlistValue::Dict;
    if (!f) {
        if (ok) *ok = false;
        return d;
    }
    std::stringstream s;
    s << f.rdbuf();
    bool good = plist_parse_text(s.str(), &d);
    if (ok) *ok = good;
    return d;
}
