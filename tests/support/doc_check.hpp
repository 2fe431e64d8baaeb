// Reading the user docs in the doc checks: a doc's text, the table under a
// heading, and failure messages that name the doc line to change.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef SOURCE_DIR
#error "SOURCE_DIR: the source tree, where docs/ is"
#endif

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

inline std::string hex(const std::vector<std::uint8_t>& b)
{
    // Appended piece by piece: g++ 12 at -O3 takes a string built by
    // prepending to a temporary for an overlapping copy (-Wrestrict).
    std::string s;
    for (std::uint8_t x : b) {
        if (!s.empty())
            s += ' ';
        s += fmt("%02X", x);
    }
    return s;
}

// A markdown table row from its cells.
inline std::string row(const std::vector<std::string>& cells)
{
    std::string s = "|";
    for (const std::string& c : cells)
        s += " " + c + " |";
    return s;
}

inline std::string trim(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t");
    const auto b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Every run of blanks and line breaks as one blank.
inline std::string blanks_folded(const std::string& s)
{
    std::string out;
    for (char c : s) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank)
            out += c;
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    }
    return out;
}

class doc {
public:
    explicit doc(std::string name) : name_(std::move(name))
    {
        std::ifstream in(std::string(SOURCE_DIR) + "/" + name_);
        std::stringstream ss;
        ss << in.rdbuf();
        text_ = ss.str();
        EXPECT_FALSE(text_.empty()) << name_ << " is missing or empty";
    }

    const std::string& text() const { return text_; }
    const std::string& name() const { return name_; }

    // The doc must contain phrase as the code gives it; a line break and
    // indentation count as one blank, so the doc may be refilled.
    void expect_says(const std::string& phrase, const std::string& source) const
    {
        if (blanks_folded(text_).find(blanks_folded(phrase)) == std::string::npos)
            ADD_FAILURE() << name_ << " must say\n    " << phrase << "\nas " << source
                          << " gives it. Update the sentence in " << name_ << " to these words and figures.";
    }

    // The body rows of the first table after the line heading, each row as
    // its cells.
    std::vector<std::vector<std::string>> table(const std::string& heading) const
    {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(text_);
        std::string line;
        bool under = false, in_table = false;
        int seen = 0;
        while (std::getline(in, line)) {
            if (!under) {
                under = line == heading;
                continue;
            }
            if (line.rfind("|", 0) != 0) {
                if (in_table || line.rfind("#", 0) == 0)
                    break;
                continue;
            }
            in_table = true;
            if (++seen <= 2) // the header and its separator
                continue;
            std::vector<std::string> cells;
            std::size_t at = 1;
            for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
                cells.push_back(trim(line.substr(at, bar - at)));
            rows.push_back(cells);
        }
        EXPECT_TRUE(under) << name_ << " has no heading \"" << heading
                           << "\"; the doc check looks for its table there. Restore the heading.";
        EXPECT_FALSE(rows.empty() && under) << name_ << ": no table under \"" << heading << "\"";
        return rows;
    }

    // The table's rows, whole, are exactly want (in any order).
    void expect_table(const std::string& heading, const std::vector<std::string>& want,
                      const std::string& source) const
    {
        std::set<std::string> have;
        for (const auto& cells : table(heading))
            have.insert(row(cells));
        for (const std::string& w : want)
            if (!have.count(w))
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\": " << source
                              << " gives the row\n    " << w << "\nwhich the doc lacks. Put this row into the table.";
        const std::set<std::string> wanted(want.begin(), want.end());
        for (const std::string& h : have)
            if (!wanted.count(h))
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\": the row\n    " << h
                              << "\nis not what " << source << " gives. Change or remove it.";
    }

    // The first column lists exactly the keys of want, and column col
    // (1-based, the first column being 0) of each row holds its value.
    void expect_column(const std::string& heading, std::size_t col, const std::map<std::string, std::string>& want,
                       const std::string& source) const
    {
        std::set<std::string> keys;
        for (const auto& cells : table(heading)) {
            if (cells.empty())
                continue;
            const std::string& key = cells[0];
            keys.insert(key);
            auto w = want.find(key);
            if (w == want.end()) {
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\": the row for \"" << key
                              << "\" is not in " << source << ". Remove the row, or correct its first column.";
                continue;
            }
            const std::string got = col < cells.size() ? cells[col] : "";
            if (got != w->second)
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\", row \"" << key << "\": column "
                              << col + 1 << " says \"" << got << "\" but " << source << " gives \"" << w->second
                              << "\". Change the cell to that.";
        }
        for (const auto& [key, value] : want)
            if (!keys.count(key))
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\" has no row for \"" << key << "\" ("
                              << value << ") although " << source << " gives it. Add the row.";
    }

    // Rows keyed by their first cell; the other cells are exactly want's value.
    void expect_rows(const std::string& heading, const std::map<std::string, std::string>& want,
                     const std::string& source) const
    {
        std::map<std::string, std::string> have;
        for (const auto& cells : table(heading))
            if (!cells.empty())
                have[cells[0]] = row(std::vector<std::string>(cells.begin() + 1, cells.end()));
        for (const auto& [key, value] : want) {
            auto h = have.find(key);
            if (h == have.end())
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\" has no row \"" << key << "\"; "
                              << source << " gives\n    | " << key << " " << value << "\nAdd it.";
            else if (h->second != value)
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\", row \"" << key << "\" says\n    "
                              << h->second << "\nbut " << source << " gives\n    " << value << "\nChange the row.";
        }
        for (const auto& [key, value] : have)
            if (!want.count(key))
                ADD_FAILURE() << name_ << ", table under \"" << heading << "\": the row \"" << key
                              << "\" is not checked against " << source << ". Remove it or add it to the check.";
    }

private:
    std::string name_;
    std::string text_;
};
