// Property lists in their XML form, as a bundle's Info.plist holds them,
// read without Qt (the shell program has none): a dictionary of strings,
// numbers, booleans, arrays and dictionaries. Dates and data are read as
// strings, integers and reals as numbers.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct PlistValue {
    enum Type { String, Number, Bool, Array, Dict } type = String;
    std::string text;
    double number = 0;
    bool truth = false;
    std::vector<PlistValue> items;                           // Array
    std::vector<std::pair<std::string, PlistValue>> entries; // Dict, in the file's order

    // A dictionary's string value of a key ("" when absent or not a string).
    std::string string_of(const std::string &key) const;
};

// The top dictionary of a plist text; false when the text is not a plist
// whose top element is a dictionary.
bool plist_parse_text(const std::string &xml, PlistValue *dict);
// The top dictionary of a plist file (an empty one when it cannot be read).
PlistValue plist_read_file(const std::string &path, bool *ok = nullptr);
