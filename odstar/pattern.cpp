// Parsing and matching VMS-style file specification patterns.
#include "odstar/pattern.hpp"

#include <algorithm>
#include <cstddef>

namespace odstar {

namespace {

// Uppercases ASCII letters only; every other byte passes through unchanged, so names outside a-z
// are compared byte for byte.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_text(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

// Splits "A.B.C" at the dots.
std::vector<std::string> split_components(std::string_view s)
{
    // Each dot starts a new part and every part is uppercased; "A..B" gives A, an empty part and
    // B, and "A." ends with an empty part, which parse_directory rejects.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1)
        parts.push_back(upper_text(s.substr(start, dot - start)));
    parts.push_back(upper_text(s.substr(start)));
    return parts;
}

std::string parse_directory(std::string_view inside, pattern& out)
{
    // Any bracketed part turns off any_directory; even [...] does, leaving no directories with
    // subtree set, which directories_match accepts at every depth.
    out.any_directory = false;
    if (inside.size() >= 3 && inside.substr(inside.size() - 3) == "...") {
        out.subtree = true;
        inside.remove_suffix(3);
        if (inside.empty())
            return {}; // [...]: every directory from the MFD down
    }
    if (inside.empty())
        return "an empty directory part []";
    out.directories = split_components(inside);
    if (std::any_of(out.directories.begin(), out.directories.end(),
                    [](const std::string& d) { return d.empty(); }))
        return "an empty directory name in the directory part";
    // [000000] alone empties the list, meaning the MFD itself (depth 0 unless a subtree);
    // [000000.A] drops the leading 000000 and means the same as [A].
    if (out.directories.size() == 1 && out.directories[0] == "000000")
        out.directories.clear();
    else if (!out.directories.empty() && out.directories[0] == "000000")
        out.directories.erase(out.directories.begin());
    return {};
}

std::string parse_version(std::string_view v, pattern& out)
{
    // An empty version or ;0 leaves version at newest, the default pattern{} gave it.
    if (v.empty() || v == "0")
        return {};
    if (v == "*") {
        out.version = pattern::which::all;
        return {};
    }
    unsigned long n = 0;
    for (const char c : v) {
        // Checking n before each multiplication keeps it at most 65535*10+9, so it never
        // overflows; "65536" passes the loop at 65536 and is caught by the check after it.
        if (c < '0' || c > '9' || n > 65535)
            return "a version that is not a number, 0-65535, or *";
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535)
        return "a version that is not a number, 0-65535, or *";
    out.version = pattern::which::exact;
    out.version_number = static_cast<std::uint16_t>(n);
    return {};
}

} // namespace

std::string parse_pattern(std::string_view text, pattern& out)
{
    // Resetting out first means a failed parse leaves no fields from an earlier pattern; text
    // keeps the whole input, device included.
    out = pattern{};
    out.text = text;
    // Everything through the first colon is dropped, so "DKA0:[A]X.Y" parses as "[A]X.Y".
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos)
        text.remove_prefix(colon + 1);
    if (!text.empty() && (text.front() == '[' || text.front() == '<')) {
        const char close = text.front() == '[' ? ']' : '>';
        const std::size_t end = text.find(close);
        if (end == std::string_view::npos)
            return "a directory part without its closing bracket";
        std::string problem = parse_directory(text.substr(1, end - 1), out);
        if (!problem.empty())
            return problem;
        text.remove_prefix(end + 1);
    }
    std::string_view version;
    // The version is cut off before NAME.TYPE is split, so a dot after the semicolon stays in the
    // version and fails there.
    if (const std::size_t semi = text.find(';'); semi != std::string_view::npos) {
        version = text.substr(semi + 1);
        text = text.substr(0, semi);
    }
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
        // ".TXT" gets name *, "X." gets an empty type that matches only names without a type, and
        // "X" keeps type *; empty text keeps *.* for the bracketed directory.
        out.name = text.substr(0, dot).empty() ? "*" : upper_text(text.substr(0, dot));
        out.type = upper_text(text.substr(dot + 1));
    } else if (!text.empty()) {
        out.name = upper_text(text);
    }
    // "A.B.C" leaves "B.C" as the type and is refused here.
    if (out.type.find('.') != std::string::npos ||
        out.name.find_first_of("[]<>") != std::string::npos)
        return "more than one dot, or a bracket, in NAME.TYPE";
    return parse_version(version, out);
}

bool glob_match(std::string_view glob, std::string_view text)
{
    // Iterative matching with one backtrack point: linear in practice, and
    // never worse than glob length times text length.
    std::size_t g = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A star records where it stands and which text position it began at, so a later mismatch
        // can retry with the star taking one more character. For "A*C" against "ACBC" the first C
        // fails on B, the star takes "CB", and the last C matches.
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            resume = t;
        } else if (g < glob.size() && (glob[g] == '%' || upper(glob[g]) == upper(text[t]))) {
            ++g;
            ++t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "A*" matches "A" and "*" matches "".
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

namespace {

bool directories_match(const pattern& p, const std::vector<std::string>& dirs)
{
    if (p.any_directory)
        return true;
    const std::size_t n = p.directories.size();
    // Without a subtree the depth must be equal; with one the pattern's directories need only
    // glob-match the leading levels, so [A...] matches [A] and [A.B] but not [B].
    if (dirs.size() < n || (!p.subtree && dirs.size() != n))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!glob_match(p.directories[i], dirs[i]))
            return false;
    return true;
}

bool version_matches(const pattern& p, const candidate& c, bool all_versions)
{
    switch (p.version) {
    case pattern::which::all:
        return true;
    case pattern::which::exact:
        return c.version == p.version_number;
    case pattern::which::newest:
        // A pattern without a version matches every version once all_versions is set, otherwise
        // only the newest.
        return all_versions || c.newest;
    }
    return false;
}

} // namespace

bool pattern_matches(const pattern& p, const candidate& c, bool all_versions)
{
    if (!directories_match(p, *c.directories) || !version_matches(p, c, all_versions))
        return false;
    // The stored name splits at its first dot; a name with no dot has an empty type, matched by
    // "*" or an empty type glob.
    const std::size_t dot = c.name_type.find('.');
    const std::string_view name = c.name_type.substr(0, dot);
    const std::string_view type =
        dot == std::string_view::npos ? std::string_view{} : c.name_type.substr(dot + 1);
    return glob_match(p.name, name) && glob_match(p.type, type);
}

bool may_match_below(const pattern& p, const std::vector<std::string>& directories)
{
    if (p.any_directory)
        return true;
    const std::size_t n = p.directories.size();
    // Shallower directories pass once their levels match, since a match can still lie below; [A.B]
    // allows entering [A] but not [A.B.C].
    if (directories.size() > n && !p.subtree)
        return false;
    for (std::size_t i = 0; i < n && i < directories.size(); ++i)
        if (!glob_match(p.directories[i], directories[i]))
            return false;
    return true;
}

bool covers_below(const pattern& p, const std::vector<std::string>& directories)
{
    // Only a *.* pattern without an exact version can cover every file, because exclusions are
    // matched with all_versions on.
    if (p.name != "*" || p.type != "*" || p.version == pattern::which::exact)
        return false;
    if (p.any_directory)
        return true;
    const std::size_t n = p.directories.size();
    // [TMP...] covers [TMP] and [TMP.X], but not the MFD above it.
    if (!p.subtree || directories.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!glob_match(p.directories[i], directories[i]))
            return false;
    return true;
}

} // namespace odstar

namespace odstar {

bool selection::selects(const candidate& c) const
{
    // Exclusions are tested first, so they win over any pattern.
    if (excluded(c))
        return false;
    if (patterns.empty())
        return all_versions || every_version_by_default || c.newest;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const pattern& p) { return pattern_matches(p, c, all_versions); });
}

bool selection::excluded(const candidate& c) const
{
    // all_versions is passed as true here, so an exclusion without a version drops every version.
    return std::any_of(excludes.begin(), excludes.end(),
                       [&](const pattern& p) { return pattern_matches(p, c, true); });
}

void selection::note_matches(const candidate& c)
{
    // resize keeps marks already set and grows with patterns; an excluded file marks nothing, so a
    // pattern met only by excluded files is told as unmatched.
    matched_.resize(patterns.size());
    if (excluded(c))
        return;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (!matched_[i] && pattern_matches(patterns[i], c, all_versions))
            matched_[i] = true;
}

std::vector<std::string> selection::unmatched() const
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (i >= matched_.size() || !matched_[i])
            texts.push_back(patterns[i].text);
    return texts;
}

bool selection::names_explicitly(const candidate& c) const
{
    // Only name and type are checked for wildcards; the version may be anything.
    const auto literal = [](const std::string& part) {
        return part.find_first_of("%*") == std::string::npos;
    };
    return std::any_of(patterns.begin(), patterns.end(), [&](const pattern& p) {
        return literal(p.name) && literal(p.type) && pattern_matches(p, c, all_versions);
    });
}

bool selection::may_select_below(const std::vector<std::string>& directories) const
{
    // The MFD itself (no directories) is always entered.
    if (directories.empty())
        return true;
    // the directory file: [A]B.DIR;1 for [A.B]
    const std::vector<std::string> parent(directories.begin(), directories.end() - 1);
    // For [A.B] the directory file is B.DIR in [A], tested as version 1 and newest, so exclusions
    // without a version or with ;1 catch it.
    const std::string file = directories.back() + ".DIR";
    // The candidate points at parent and views file, both alive until excluded returns.
    if (excluded(candidate{&parent, file, 1, true}))
        return false;
    if (std::any_of(excludes.begin(), excludes.end(),
                    [&](const pattern& p) { return covers_below(p, directories); }))
        return false;
    if (patterns.empty())
        return true;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const pattern& p) { return may_match_below(p, directories); });
}

} // namespace odstar
