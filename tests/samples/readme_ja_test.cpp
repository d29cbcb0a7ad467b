// README.ja.md, the Japanese user's guide, kept in step with README.md: a
// section for every heading of README.md's user's half, a row for every
// variable the batch the plug-in writes sets, every warning and message text
// quoted as README.md quotes it, every line of the table of log lines and
// messages, the demo's log block and the sample list. Each failure names what
// is missing and where it belongs. The convention the Japanese file follows
// is written in the note at its end.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "job/job.h"
#include "support/support.h"

namespace {

// The raw bytes serve the encoding checks and the lines serve everything else. Headings, sections,
// items and rows refer to lines by index from 0, so the vector must stay as read; messages add 1
// to name a line.
struct Document {
    std::string name;              // as the messages name it
    std::string bytes;
    std::vector<std::string> lines;
};

// A failed read is recorded but does not end the test, because gtest's ASSERT macros work only in
// functions that return void. The tests therefore check for themselves that what they need was
// found.
Document ReadSample(const char *name)
{
    Document doc;
    doc.name = name;
    EXPECT_TRUE(ReadBinaryFile(ProgramFolder() + "\\samples\\" + name, &doc.bytes))
        << name << " is not beside the test in samples\\ (tests/samples/CMakeLists.txt copies it)";
    doc.lines = Lines(doc.bytes);
    return doc;
}

std::string Trim(const std::string &s)
{
    // Only blanks and tabs count, and a string of nothing else gives an empty one. For "  a b "
    // first is 2 and last is 4, so three characters from 2 on remain: "a b".
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
    // compare cuts the range at the end of s, so a string shorter than the prefix is simply
    // unequal and needs no length check first.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Runs of blanks and line breaks as one blank, so a text wrapped anywhere
// still matches.
std::string Squeeze(const std::string &s)
{
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = true;
            continue;
        }
        // A run is written only once a character follows it, and never before the first one, so
        // blanks at either end vanish: " a \r\n b " becomes "a b".
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// GitHub's anchor of a heading: ASCII letters lower-cased, blanks to hyphens,
// other ASCII punctuation dropped; other bytes kept.
std::string Slug(const std::string &text)
{
    std::string slug;
    for (char c : text) {
        // isalnum and tolower are undefined for negative values, which the bytes of Japanese text
        // would be where char is signed.
        unsigned char u = (unsigned char)c;
        // "Variables the batch provides" becomes "variables-the-batch-provides". A dropped
        // character leaves the blanks around it alone, so "Tom & Jerry" becomes "tom--jerry" with
        // two hyphens.
        if (u >= 0x80 || isalnum(u) || c == '-' || c == '_')
            slug += u < 0x80 ? (char)tolower(u) : c;
        else if (c == ' ')
            slug += '-';
    }
    return slug;
}

struct Heading {
    size_t line;                   // index into the document's lines
    std::string text;              // as written, "## The log"
    std::string slug;
};

// Every heading outside fenced code, in document order.
std::vector<Heading> Headings(const Document &doc)
{
    std::vector<Heading> headings;
    bool fenced = false;
    for (size_t i = 0; i < doc.lines.size(); i++) {
        const std::string &line = doc.lines[i];
        // Only a fence at the very start of a line toggles the state. Without this a "# ..." line
        // in a code sample would count as a heading and cut its section short.
        if (StartsWith(line, "```")) {
            fenced = !fenced;
            continue;
        }
        // The number of leading hashes, 2 for "## The log". It is npos for an empty line or one of
        // hashes alone, so npos has to be ruled out before line[hashes] is read.
        size_t hashes = line.find_first_not_of('#');
        if (fenced || hashes == 0 || hashes == std::string::npos || hashes > 6 || line[hashes] != ' ')
            continue;
        headings.push_back({i, line, Slug(Trim(line.substr(hashes)))});
    }
    return headings;
}

// README.md's headings from its top down to the first section that is not
// for users.
std::vector<Heading> UsersHalf(const Document &english)
{
    // Compared with the whole heading text without its hashes. The first match ends the half for
    // good, whatever follows it; renaming one of these headings in README.md means renaming it
    // here, or the half runs on.
    static const char *const NotForUsers[] = {"Building from source", "Performance", "The demo"};
    std::vector<Heading> half;
    for (const Heading &h : Headings(english)) {
        std::string text = Trim(h.text.substr(h.text.find(' ')));
        for (const char *stop : NotForUsers)
            if (text == stop)
                return half;
        half.push_back(h);
    }
    return half;
}

// A section: the lines after its heading up to the next heading.
struct Section {
    // When false, the two indices are 0 and mean nothing, so callers assert on this before using
    // the section.
    bool found;
    size_t heading;                // index of the heading line
    size_t end;                    // one past its last line
};

size_t NextHeading(const Document &doc, size_t heading)
{
    // A heading of whatever level ends a section, so the text under a subheading does not belong
    // to the section above it. The last section runs to the end of the document.
    for (const Heading &h : Headings(doc))
        if (h.line > heading)
            return h.line;
    return doc.lines.size();
}

Section EnglishSection(const Document &english, const std::string &slug)
{
    // The first heading with this slug wins. The slug is computed from the heading's text, so
    // rewording a heading in README.md also changes the marker that README.ja.md needs.
    for (const Heading &h : Headings(english))
        if (h.slug == slug)
            return {true, h.line, NextHeading(english, h.line)};
    return {false, 0, 0};
}

std::string Marker(const std::string &slug)
{
    // An HTML comment, which a rendered page does not show. Sections are marked with a heading's
    // slug, and symptoms without a quoted text with their bold lead.
    return "<!-- en: " + slug + " -->";
}

// The Japanese section whose heading has the marker of slug on the line above.
Section JapaneseSection(const Document &japanese, const std::string &slug)
{
    // The bound i + 1 keeps the look at the next line inside the vector, also for an empty
    // document, where size() - 1 would wrap. The marker must be the whole line, with no blank line
    // between it and the heading.
    for (size_t i = 0; i + 1 < japanese.lines.size(); i++)
        if (japanese.lines[i] == Marker(slug) && StartsWith(japanese.lines[i + 1], "#"))
            return {true, i + 1, NextHeading(japanese, i + 1)};
    return {false, 0, 0};
}

std::string Where(const Document &doc, const Section &s)
{
    return doc.name + " lines " + std::to_string(s.heading + 1) + "-" + std::to_string(s.end);
}

std::string SectionText(const Document &doc, const Section &s)
{
    // The heading itself is left out. The text is squeezed so that one find meets a quotation even
    // where the Japanese file wraps it over two lines.
    std::string text;
    for (size_t i = s.heading + 1; i < s.end; i++)
        text += doc.lines[i] + "\n";
    return Squeeze(text);
}

// The list items of a section: a line starting "- " and the indented lines
// under it, squeezed into one.
struct Item {
    size_t line;
    std::string text;              // without the "- "
};

std::vector<Item> Items(const Document &doc, const Section &s)
{
    std::vector<Item> items;
    // True while the lines just read belong to an item. A blank or unindented line clears it, so
    // an indented paragraph after such a line is not added to the item above.
    bool open = false;
    for (size_t i = s.heading + 1; i < s.end; i++) {
        const std::string &line = doc.lines[i];
        if (StartsWith(line, "- ")) {
            items.push_back({i, line.substr(2)});
            open = true;
        } else if (open && StartsWith(line, "  ") && !Trim(line).empty()) {
            // A nested "  - " line arrives here too and becomes part of its parent's text rather
            // than an item of its own.
            items.back().text += " " + Trim(line);
        } else {
            open = false;
        }
    }
    // Squeezed like SectionText's result, since quotations taken from these items are searched for
    // in that text and both must have the same blanks.
    for (Item &item : items)
        item.text = Squeeze(item.text);
    return items;
}

// The bold text an item opens with, or "" when it opens with none.
std::string BoldLead(const Item &item)
{
    if (!StartsWith(item.text, "**"))
        return std::string();
    // The search starts at 2 to pass the opening marks. For "**Slow export.** More" end is 14, and
    // 12 characters from 2 on give "Slow export."; a lead that is never closed counts as none.
    size_t end = item.text.find("**", 2);
    return end == std::string::npos ? std::string() : item.text.substr(2, end - 2);
}

// Every "..." in text, double quotes included.
std::vector<std::string> QuotedTexts(const std::string &text)
{
    std::vector<std::string> quoted;
    // Quotes are paired from left to right and an odd one at the end is ignored. In a "b" c, open
    // is 2 and close is 4, so three characters are taken. Because the quotes stay in, the Japanese
    // text must carry them as well.
    for (size_t open = text.find('"'); open != std::string::npos;) {
        size_t close = text.find('"', open + 1);
        if (close == std::string::npos)
            break;
        quoted.push_back(text.substr(open, close - open + 1));
        open = text.find('"', close + 1);
    }
    return quoted;
}

// ---- Sections ----

TEST(ReadmeJa, HasASectionForEveryHeadingOfTheUsersHalfInItsOrder)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    std::vector<Heading> half = UsersHalf(english);
    // A guard against passing for nothing: if the headings were no longer recognised, the loop
    // below would have little or nothing to check.
    ASSERT_GT(half.size(), 5u) << "README.md's user's half has hardly any headings";

    size_t previousLine = 0;
    std::string previousSlug, previousText;
    for (const Heading &h : half) {
        Section s = JapaneseSection(japanese, h.slug);
        if (!s.found) {
            ADD_FAILURE() << "README.ja.md has no section for README.md's heading \"" << h.text << "\" (README.md line "
                          << h.line + 1 << "): put " << Marker(h.slug)
                          << " on the line above its Japanese heading";
            continue;
        }
        if (!previousSlug.empty() && s.heading < previousLine)
            ADD_FAILURE() << "README.ja.md's section " << Marker(h.slug) << " (line " << s.heading + 1
                          << ") stands before " << Marker(previousSlug) << " (line " << previousLine + 1
                          << "); README.md has \"" << h.text << "\" after \"" << previousText << "\"";
        previousLine = s.heading;
        previousSlug = h.slug;
        previousText = h.text;
    }

    // A marker that names no heading of the user's half is left over from a
    // heading README.md no longer has, or stands above no heading.
    for (size_t i = 0; i < japanese.lines.size(); i++) {
        const std::string &line = japanese.lines[i];
        // 13 is the length of "<!-- en: " plus that of " -->". The size check keeps size() - 13
        // from wrapping below: "<!-- en: -->" has 12 characters and passes both other tests, since
        // its one blank serves prefix and suffix alike.
        if (!StartsWith(line, "<!-- en: ") || line.size() < 13 || line.compare(line.size() - 4, 4, " -->") != 0)
            continue;
        // "<!-- en: the-log -->" has 20 characters, so 7 are taken from 9 on: "the-log".
        std::string slug = line.substr(9, line.size() - 13);
        bool known = false;
        for (const Heading &h : half)
            known = known || h.slug == slug;
        if (!known)
            ADD_FAILURE() << "README.ja.md line " << i + 1 << " marks " << line
                          << ", which names no heading of README.md's user's half";
        else if (i + 1 >= japanese.lines.size() || !StartsWith(japanese.lines[i + 1], "#"))
            ADD_FAILURE() << "README.ja.md line " << i + 1 << ": " << line
                          << " stands above no heading (the marker belongs on the line right above one)";
    }
}

// ---- The batch's variables ----

struct TableRow {
    size_t line;
    std::string name;              // the first cell as written, `%OUT%`
    std::string example;           // the third cell
};

std::vector<TableRow> TableRows(const Document &doc, const Section &s)
{
    std::vector<TableRow> rows;
    // True when the next table line is a header row. A line without a bar sets it again, so a
    // second table in the same section loses its own header too.
    bool header = true;
    for (size_t i = s.heading + 1; i < s.end; i++) {
        const std::string &line = doc.lines[i];
        if (!StartsWith(line, "|")) {
            header = true;
            continue;
        }
        std::vector<std::string> cells;
        // Starting at 1 skips the opening bar. A closing bar as the last character moves at to the
        // line's size and ends the loop, so it adds no empty cell.
        for (size_t at = 1; at < line.size();) {
            size_t bar = line.find('|', at);
            if (bar == std::string::npos)
                bar = line.size();
            cells.push_back(Trim(line.substr(at, bar - at)));
            at = bar + 1;
        }
        if (header || (!cells.empty() && StartsWith(cells[0], "---"))) {
            header = false;
            continue;
        }
        // Short rows get empty strings in place of missing cells. An empty example in README.md's
        // row later means that there is no example to compare.
        rows.push_back({i, cells.empty() ? std::string() : cells[0], cells.size() > 2 ? cells[2] : std::string()});
    }
    return rows;
}

// The names of the variables a batch sets, read from a batch that the
// plug-in's own writer produces for a profile that names every variable a
// profile can ask for; the set line each came from beside it.
struct BatchVariable {
    std::string name;
    std::string line;
};

std::vector<BatchVariable> BatchVariables()
{
    std::string folder = MakeTempFolder("readmeja");
    RemovedAtEnd cleanup = {folder};
    const std::string profiles = folder + "\\framulcator.ini", batch = folder + "\\tmp1__tavrine.bat";
    EXPECT_TRUE(WriteBinaryFile(profiles, "!every variable\necho %AVS% %AVS16% \"%WAV%\"\nexit\n"));
    PluginSettings settings = {0, 0};
    EXPECT_EQ(WriteOk, WriteEncoderBatch(batch.c_str(), profiles.c_str(), settings, NULL, NULL));
    std::string text;
    EXPECT_TRUE(ReadBinaryFile(batch, &text));

    std::vector<BatchVariable> names;
    for (const std::string &raw : Lines(text)) {
        std::string line = Trim(raw);
        // The lower-cased copy serves only to recognise the command, which batch files accept in
        // either case. The name is cut from the original line and keeps its case, which the
        // comparisons with the tables depend on.
        std::string lower = line;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        if (!StartsWith(lower, "set "))
            continue;
        std::string rest = Trim(line.substr(4));
        // The form set "NAME=value" puts a quote before the name. Only the opening one has to go,
        // as everything from the equals sign on is ignored.
        if (StartsWith(rest, "\""))
            rest = rest.substr(1);
        size_t equals = rest.find('=');
        // Skips a set line without an assignment or without a name. A name set twice is listed
        // twice, so one that README.md's table lacks is also wanted twice.
        if (equals != std::string::npos && equals > 0)
            names.push_back({rest.substr(0, equals), line});
    }
    return names;
}

std::string Bare(const std::string &cell)
{
    // Backticks come off first because the percent signs stand inside them: `%OUT%` gives OUT, and
    // `PATH` gives PATH. The size checks keep a single character from counting as both ends of a
    // pair.
    std::string name = cell;
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
        name = name.substr(1, name.size() - 2);
    if (name.size() >= 2 && name.front() == '%' && name.back() == '%')
        name = name.substr(1, name.size() - 2);
    return name;
}

const TableRow *RowNamed(const std::vector<TableRow> &rows, const std::string &name)
{
    // Compares bare names, so a row that writes a variable in another form is still found and can
    // be reported as miswritten instead of missing. The pointer leads into rows and lasts only as
    // long as that vector is left unchanged.
    for (const TableRow &row : rows)
        if (Bare(row.name) == name)
            return &row;
    return NULL;
}

TEST(ReadmeJa, HasARowForEveryVariableTheBatchSetsWithItsExample)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    const std::string slug = "variables-the-batch-provides";
    Section englishTable = EnglishSection(english, slug);
    ASSERT_TRUE(englishTable.found) << "README.md has no heading whose anchor is " << slug;
    Section japaneseTable = JapaneseSection(japanese, slug);
    ASSERT_TRUE(japaneseTable.found) << "README.ja.md has no section marked " << Marker(slug)
                                     << ", where its variables table belongs";
    std::vector<TableRow> englishRows = TableRows(english, englishTable);
    std::vector<TableRow> japaneseRows = TableRows(japanese, japaneseTable);
    std::vector<BatchVariable> batch = BatchVariables();
    ASSERT_GT(batch.size(), 5u) << "the batch the writer produced sets hardly any variable";

    // What README.md's table documents, and what the batch sets besides.
    struct Wanted {
        std::string name, cell, example;
        std::string from;              // where the variable comes from, for the messages
    };
    std::vector<Wanted> wanted;
    for (const TableRow &row : englishRows) {
        Wanted w = {Bare(row.name), row.name, row.example, "README.md line " + std::to_string(row.line + 1)};
        // Adds each set line for the variable to the origin shown in messages. A documented name
        // that the batch does not set stays wanted all the same.
        for (const BatchVariable &v : batch)
            if (v.name == w.name)
                w.from += " and the batch's [" + v.line + "]";
        wanted.push_back(w);
    }
    // These have no English row to copy an example from, so only the presence and the spelling of
    // the Japanese row are checked. PATH is expected without percent signs, a name such as OUT as
    // `%OUT%`.
    for (const BatchVariable &v : batch)
        if (!RowNamed(englishRows, v.name))
            wanted.push_back({v.name, v.name == "PATH" ? "`PATH`" : "`%" + v.name + "%`", std::string(),
                              "the batch's [" + v.line + "]; README.md's table lacks it too"});

    // The checks run from missing row to wrong spelling to wrong example, and only the first that
    // applies is reported for a variable. Japanese rows for names not wanted here pass unnoticed.
    for (const Wanted &w : wanted) {
        const TableRow *row = RowNamed(japaneseRows, w.name);
        if (!row)
            ADD_FAILURE() << "README.ja.md's variables table (" << Where(japanese, japaneseTable)
                          << ") has no row for " << w.cell << " (" << w.from << ")";
        else if (row->name != w.cell)
            ADD_FAILURE() << "README.ja.md line " << row->line + 1 << " writes the variable as " << row->name
                          << "; it is " << w.cell << " (" << w.from << ")";
        else if (!w.example.empty() && row->example != w.example)
            ADD_FAILURE() << "README.ja.md line " << row->line + 1 << " gives " << w.cell << " the example "
                          << row->example << "; README.md's is " << w.example << " (" << w.from << ")";
    }
}

// ---- Warnings and messages ----

TEST(ReadmeJa, QuotesEveryWarningOfTheLogAsReadmeMdQuotesIt)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    const std::string slug = "the-log";
    Section englishLog = EnglishSection(english, slug);
    ASSERT_TRUE(englishLog.found) << "README.md has no heading whose anchor is " << slug;
    Section japaneseLog = JapaneseSection(japanese, slug);
    ASSERT_TRUE(japaneseLog.found) << "README.ja.md has no section marked " << Marker(slug);
    std::string japaneseText = SectionText(japanese, japaneseLog);

    int warnings = 0;
    // Only quotations inside an item's bold lead count as warnings. Quoted words in the rest of
    // the item may be translated freely.
    for (const Item &item : Items(english, englishLog)) {
        for (const std::string &quoted : QuotedTexts(BoldLead(item))) {
            warnings++;
            if (japaneseText.find(quoted) == std::string::npos)
                ADD_FAILURE() << "README.ja.md's section " << Marker(slug) << " (" << Where(japanese, japaneseLog)
                << ") does not quote README.md's warning " << quoted << " (README.md line " << item.line + 1 << ")";
        }
    }
    // Without this minimum, a change of README.md's list style that hides the bold quotes would
    // leave the loop nothing to compare and the test would pass.
    EXPECT_GE(warnings, 3) << "README.md's log section lists hardly any warning in bold quotes";
}

TEST(ReadmeJa, HasEveryMessageAndSymptomOfReadmeMd)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    const std::string slug = "messages-and-symptoms";
    Section englishList = EnglishSection(english, slug);
    ASSERT_TRUE(englishList.found) << "README.md has no heading whose anchor is " << slug;
    Section japaneseList = JapaneseSection(japanese, slug);
    ASSERT_TRUE(japaneseList.found) << "README.ja.md has no section marked " << Marker(slug);
    std::string japaneseText = SectionText(japanese, japaneseList);

    int items = 0;
    for (const Item &item : Items(english, englishList)) {
        std::string lead = BoldLead(item);
        // Items without a bold lead are neither checked nor counted toward the minimum below.
        if (lead.empty())
            continue;
        items++;
        std::vector<std::string> quoted = QuotedTexts(lead);
        for (const std::string &q : quoted)
            if (japaneseText.find(q) == std::string::npos)
                ADD_FAILURE() << "README.ja.md's section " << Marker(slug) << " (" << Where(japanese, japaneseList)
                << ") does not quote " << q << " of README.md's message at line " << item.line + 1;
        // A symptom without a text of its own is found by its marker.
        if (quoted.empty() && japaneseText.find(Marker(lead)) == std::string::npos)
            ADD_FAILURE() << "README.ja.md's section " << Marker(slug) << " (" << Where(japanese, japaneseList)
                << ") has no item marked " << Marker(lead) << " for README.md's symptom at line " << item.line + 1;
    }
    EXPECT_GE(items, 5) << "README.md's message list has hardly any item with a bold lead";
}

// Every `...` in text, without its backticks.
std::vector<std::string> CodeSpans(const std::string &text)
{
    std::vector<std::string> spans;
    // Backticks pair up from left to right, as the quotes do in QuotedTexts, but are left out of
    // the result: a cell with `one` or `two` gives one and two.
    for (size_t open = text.find('`'); open != std::string::npos;) {
        size_t close = text.find('`', open + 1);
        if (close == std::string::npos)
            break;
        spans.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return spans;
}

struct QuotedLine {
    std::string text;
    size_t line;                   // of the row that quotes it
};

// The lines and messages a table's first cells quote, in their order.
std::vector<QuotedLine> TabledLines(const Document &doc, const Section &s)
{
    // A first cell may quote several lines. Each becomes an entry of its own with its row's line,
    // so that a failure can point at the row.
    std::vector<QuotedLine> quoted;
    for (const TableRow &row : TableRows(doc, s))
        for (const std::string &span : CodeSpans(row.name))
            quoted.push_back({span, row.line});
    return quoted;
}

bool Quotes(const std::vector<QuotedLine> &quoted, const std::string &text)
{
    // The whole text must be equal, including case and blanks; a line that merely contains the
    // other does not count.
    for (const QuotedLine &q : quoted)
        if (q.text == text)
            return true;
    return false;
}

// The log's lines stay English in both files, so a user who meets one can
// find it in either table; a line only one table has is one the other lost.
TEST(ReadmeJa, TablesEveryLogLineAndMessageOfReadmeMd)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    const std::string slug = "log-lines-and-messages";
    Section englishTable = EnglishSection(english, slug);
    ASSERT_TRUE(englishTable.found) << "README.md has no heading whose anchor is " << slug;
    Section japaneseTable = JapaneseSection(japanese, slug);
    ASSERT_TRUE(japaneseTable.found) << "README.ja.md has no section marked " << Marker(slug)
                                     << ", where its table of log lines and messages belongs";
    std::vector<QuotedLine> documented = TabledLines(english, englishTable);
    std::vector<QuotedLine> tabled = TabledLines(japanese, japaneseTable);
    ASSERT_GE(documented.size(), 20u) << "README.md's table of log lines (" << Where(english, englishTable)
                                      << ") quotes hardly any line in its first column";

    // The two loops compare the tables as sets, one in each direction. Order, repeated lines and
    // the other columns are not looked at.
    for (const QuotedLine &q : documented)
        if (!Quotes(tabled, q.text))
            ADD_FAILURE() << "README.ja.md's table (" << Where(japanese, japaneseTable) << ") does not quote `"
                          << q.text << "` of README.md line " << q.line + 1 << " in a first cell";
    for (const QuotedLine &q : tabled)
        if (!Quotes(documented, q.text))
            ADD_FAILURE() << "README.ja.md line " << q.line + 1 << " quotes `" << q.text
                          << "`, which README.md's table (" << Where(english, englishTable)
                          << ") does not have in a first cell";
}

// ---- Marked blocks ----

struct Block {
    bool found;
    size_t first;                  // index of the opening marker
    std::vector<std::string> lines;
};

Block MarkedBlock(const Document &doc, const std::string &name)
{
    Block block = {false, 0, {}};
    for (size_t i = 0; i < doc.lines.size(); i++) {
        if (doc.lines[i] != "<!-- " + name + " -->")
            continue;
        for (size_t j = i + 1; j < doc.lines.size(); j++) {
            if (doc.lines[j] == "<!-- /" + name + " -->")
                return {true, i, block.lines};
            block.lines.push_back(doc.lines[j]);
        }
        // Reached when no closing marker follows. The lines collected so far are dropped, so a
        // block that is not found has no lines either.
        block.lines.clear();
    }
    return block;
}

TEST(ReadmeJa, CarriesTheDemosLogBlockAsReadmeMdHasIt)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    Block en = MarkedBlock(english, "demo-log"), ja = MarkedBlock(japanese, "demo-log");
    ASSERT_TRUE(en.found) << "README.md has no <!-- demo-log --> ... <!-- /demo-log --> block";
    ASSERT_TRUE(ja.found) << "README.ja.md has no <!-- demo-log --> ... <!-- /demo-log --> block; it belongs in "
                          << Marker("the-log");
    EXPECT_FALSE(en.lines.empty()) << "README.md's demo-log block is empty";
    // Runs to the end of the longer block. The shorter one supplies a placeholder from there on,
    // so surplus lines in either file show up as a difference.
    for (size_t i = 0; i < en.lines.size() || i < ja.lines.size(); i++) {
        std::string e = i < en.lines.size() ? en.lines[i] : "(the block has ended)";
        std::string j = i < ja.lines.size() ? ja.lines[i] : "(the block has ended)";
        if (e != j) {
            ADD_FAILURE() << "the demo-log blocks differ at their line " << i + 1 << ":\n  README.md line "
                          << en.first + i + 2 << ":    " << e << "\n  README.ja.md line " << ja.first + i + 2
                          << ": " << j;
            // One inserted line shifts all that follow, so only the first difference is reported.
            break;
        }
    }
}

std::vector<std::string> ListedNames(const Block &block)
{
    std::vector<std::string> names;
    for (const std::string &line : block.lines)
        if (StartsWith(line, "- `"))
            names.push_back(line.substr(3, line.find('`', 3) - 3));
    return names;
}

TEST(ReadmeJa, ListsTheSampleProfilesOfReadmeMdInItsOrder)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    Block en = MarkedBlock(english, "sample-profiles"), ja = MarkedBlock(japanese, "sample-profiles");
    ASSERT_TRUE(en.found) << "README.md has no <!-- sample-profiles --> list";
    ASSERT_TRUE(ja.found) << "README.ja.md has no <!-- sample-profiles --> ... <!-- /sample-profiles --> list; it "
                             "belongs in " << Marker("the-sample-profiles");
    std::vector<std::string> documented = ListedNames(en), listed = ListedNames(ja);
    ASSERT_FALSE(documented.empty());
    // The dialog numbers profiles by position, so the order matters; the
    // Japanese list may run ahead of the English one.
    size_t at = 0;
    // Looks for the documented names as a subsequence of the listed ones, at being the first
    // position not yet passed. A, B, C against A, X, B, C passes. Against B, A, C, finding A moves
    // at to 2, so B is reported as standing too early and C is still found.
    for (const std::string &name : documented) {
        size_t found = at;
        while (found < listed.size() && listed[found] != name)
            found++;
        if (found < listed.size()) {
            at = found + 1;
            continue;
        }
        // Tells a misplaced profile from a missing one for the message. After a failure at stays
        // where it was, so the remaining names are still judged.
        bool earlier = false;
        for (size_t i = 0; i < at; i++)
            earlier = earlier || listed[i] == name;
        ADD_FAILURE() << "README.ja.md's sample-profiles list (line " << ja.first + 1 << ") "
                      << (earlier ? "has `" + name + "` before a profile that README.md lists ahead of it"
                                  : "lacks `" + name + "` of README.md's list");
    }
}

// ---- The two files themselves ----

TEST(ReadmeJa, LinksBothWaysAndIsUtf8WithoutAByteOrderMark)
{
    Document english = ReadSample("README.md"), japanese = ReadSample("README.ja.md");
    ASSERT_FALSE(english.lines.empty());
    EXPECT_NE(std::string::npos, english.lines[0].find("[日本語](README.ja.md)"))
        << "README.md's first line should link README.ja.md as [日本語](README.ja.md); it is: " << english.lines[0];

    std::vector<Heading> headings = Headings(japanese);
    ASSERT_FALSE(headings.empty());
    bool back = false;
    // Only the lines above the first heading count; a link further down does not satisfy the
    // check.
    for (size_t i = 0; i < headings[0].line; i++)
        back = back || japanese.lines[i].find("[English](README.md)") != std::string::npos;
    EXPECT_TRUE(back) << "README.ja.md should link back with [English](README.md) above its first heading (line "
                      << headings[0].line + 1 << ")";

    // The zip adds the mark for Notepad; the tree keeps plain UTF-8.
    EXPECT_FALSE(StartsWith(japanese.bytes, "\xEF\xBB\xBF")) << "README.ja.md starts with a byte-order mark";
    // With no output buffer the call only measures. MB_ERR_INVALID_CHARS makes it return 0 at a
    // malformed sequence instead of accepting it; empty input would give 0 too, but the heading
    // required above rules that out.
    int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, japanese.bytes.data(), (int)japanese.bytes.size(),
                                   NULL, 0);
    EXPECT_GT(wide, 0) << "README.ja.md is not valid UTF-8";
}

// Notepad shows the file from its top: the guide comes first, and the note
// that tells maintainers what this test expects stands at the end.
TEST(ReadmeJa, OpensWithTheGuideAndKeepsItsNoteToMaintainersLast)
{
    Document japanese = ReadSample("README.ja.md");
    std::vector<Heading> headings = Headings(japanese);
    ASSERT_FALSE(headings.empty());
    int above = 0;
    size_t first = 0;
    for (size_t i = 0; i < headings[0].line; i++) {
        const std::string line = Trim(japanese.lines[i]);
        // The link back is allowed only when it is alone on its line, which is stricter than the
        // test before this one, where it may be part of a longer line.
        if (line.empty() || line == "[English](README.md)" || StartsWith(line, "<!-- en: "))
            continue;
        if (above++ == 0)
            first = i;
    }
    EXPECT_EQ(0, above) << "README.ja.md has " << above << " line(s) above its first heading (line "
                        << headings[0].line + 1 << "), from line " << first + 1 << " on: \""
                        << japanese.lines[first] << "\"; a reader meets them before the guide. Only the link back "
                        << "belongs there; the note to maintainers goes at the end";

    // Ends up one past the last line that is not blank, which is also that line's number counted
    // from 1. The assertion after the loop has to come before last - 1 is used as an index.
    size_t last = japanese.lines.size();
    while (last > 0 && Trim(japanese.lines[last - 1]).empty())
        last--;
    ASSERT_GT(last, 0u);
    ASSERT_EQ("-->", japanese.lines[last - 1])
        << "README.ja.md should end with its note to maintainers, a comment closed by a line \"-->\"; its last line "
        << last << " is: " << japanese.lines[last - 1];
    // Walks up to the nearest line that is exactly "<!--". The loop also stops at index 0 without
    // a match, so the assertion below decides whether the note was found.
    size_t open = last - 1;
    while (open > 0 && japanese.lines[open] != "<!--")
        open--;
    ASSERT_EQ("<!--", japanese.lines[open]) << "README.ja.md has no note to maintainers (a comment opened by a line "
                                               "\"<!--\") at its end";
    // Headings does not know HTML comments, so a line in the note that starts with "# " would
    // count as the last heading and fail this check.
    EXPECT_GT(open, headings.back().line)
        << "README.ja.md's note to maintainers (line " << open + 1 << ") should follow the last heading (line "
        << headings.back().line + 1 << ") and its text";
    // Between its first and last line.
    std::string body;
    for (size_t i = open + 1; i + 1 < last; i++)
        body += japanese.lines[i] + "\n";
    EXPECT_NE(std::string::npos, body.find("readme_ja_test")) << "README.ja.md's last comment (lines " << open + 1
                                                               << "-" << last << ") is not the note that names this test";
    // For the same reason the note cannot spell out a complete section marker as an example, since
    // that contains the closing characters.
    EXPECT_EQ(std::string::npos, body.find("-->")) << "README.ja.md's note (lines " << open + 1 << "-" << last
        << ") ends a comment before its last line, so what follows shows as text";
}

}  // namespace
