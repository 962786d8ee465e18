// text: the header and text encodings from the command line, for trying mail texts by hand.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "app/vrapp.h"
#include "cli_commands.h"
#include "mail/charsets.h"
#include "mail/headertext.h"
#include "mail/maildate.h"

namespace vr::cli {

namespace {

// "-" stands for all of standard input, read to its end. Line ends at the tail are dropped, as
// echo or an editor adds them: "abc\r\n\n" becomes "abc", while inner line breaks and trailing
// spaces stay.
std::string Argument(const std::string& a) {
    if (a != "-")
        return a;
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r'))
        all.pop_back();
    return all;
}

// Written by length, so a zero byte in decoded text does not cut the output short.
void Print(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int RunText(TVRAPP&, const TArgs& args) {
    struct TForm {
        const char* name;
        std::size_t least, most; // arguments after the name
    };
    static constexpr TForm Forms[] = {
        {"encode-header", 1, 1}, {"encode-address", 1, 1}, {"encode-word", 1, 1}, {"decode-header", 1, 2},
        {"decode-folder", 1, 1}, {"parse-date", 1, 1},     {"convert", 3, 3}};
    const auto& w = args.words;
    if (w.empty())
        return BadUsage("text", "what to do is missing");
    const TForm* form = nullptr;
    for (const auto& f : Forms)
        if (w[0] == f.name)
            form = &f;
    if (!form)
        return BadUsage("text", "unknown action " + w[0]);
    // The subtraction cannot wrap, since an empty `w` was refused above. For "decode-header" 2 or
    // 3 words pass, the third being an optional charset name; "convert" needs 4.
    if (w.size() - 1 < form->least || w.size() - 1 > form->most)
        return BadUsage("text", w[0] + (w.size() - 1 < form->least ? ": an argument is missing"
                                                                   : ": too many arguments"));
    const std::string& what = w[0];
    // Written without an added line end: the bytes are in the target charset, where a plain '\n'
    // byte might not be a valid character, as in UTF-16.
    if (what == "convert") {
        const std::string out = ConvertCharset(Argument(w[3]), CharsetFromName(w[1]), CharsetFromName(w[2]));
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    const std::string text = Argument(w[1]);
    if (what == "encode-header") {
        Print(EncodeHeaderText(text));
    } else if (what == "encode-address") {
        Print(EncodeAddress(text));
    } else if (what == "encode-word") {
        Print(EncodeUtf8Word(text));
    } else if (what == "decode-header") {
        Print(DecodeHeaderText(text, w.size() > 2 ? CharsetFromName(w[2]) : CharsetId::UTF8));
    } else if (what == "decode-folder") {
        Print(DecodeFolderName(text));
    } else {
        // Left for "parse-date", the one remaining name in the table. The same value is printed
        // twice, as a plain stamp and as a mail date.
        const TDateTime t = ParseMailDate(text);
        Print(FormatStamp("yyyy-mm-dd hh:nn:ss", t));
        Print(FormatMailDate(t));
    }
    return 0;
}

} // namespace vr::cli
