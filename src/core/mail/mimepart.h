#pragma once
// One node of a MIME tree: its header lines, its encoded body, its decoded content and its children.
// Composing goes fields -> Headers (BuildHeaders), Content -> Body (EncodeBody), both -> Lines
// (RenderLines); parsing goes Lines -> Headers, fields, Body and children (SplitLines) and Body ->
// Content (DecodeBody).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/vr_const.h"
#include "mail/charsets.h"
#include "mail/mimecoding.h"

namespace vr {

enum class PartKind { Text = 0, Multipart = 1, Message = 2, Binary = 3 };

enum class TransferEncoding { SevenBit = 0, EightBit = 1, QuotedPrintable = 2, Base64 = 3, Uu = 4, Xx = 5 };

// However deep MaxDepth allows, a tree is never split below this depth: a hostile mail must not be
// able to recurse without bound. Deeper parts keep their lines in Body.
inline constexpr int MimeNestingLimit = 64;
// Nor does one parse make more than this many parts: a mail of nothing but delimiter lines would
// otherwise cost far more memory than its size. Lines beyond the limit stay in Body. A mail of the
// program with the most files it may carry, and its text part, is read whole.
inline constexpr std::size_t MimePartLimit = static_cast<std::size_t>(MaxFilesPerMail) + 1;

class TMimePart {
public:
    TMimePart();
    TMimePart(const TMimePart&) = delete;
    TMimePart& operator=(const TMimePart&) = delete;
    TMimePart(TMimePart&&) = default;
    TMimePart& operator=(TMimePart&&) = default;

    std::string PrimaryType; // set with SetPrimaryType, which also sets Kind
    PartKind Kind = PartKind::Text;
    std::string SubType;
    std::string EncodingName; // set with SetEncodingName, which also sets Encoding
    TransferEncoding Encoding = TransferEncoding::SevenBit;
    std::string CharsetName; // set with SetCharsetName, which also sets SourceCharset
    CharsetId SourceCharset = CharsetId::ISO_8859_1;
    CharsetId TargetCharset = SystemCharset();
    std::string DefaultCharset = "US-ASCII";
    std::string Disposition;
    std::string ContentId;
    std::string Description;
    std::string Boundary;
    std::string FileName; // without any directory
    TLines Headers;
    TLines Body;
    std::string Content;
    TLines Lines;
    TLines Preamble;
    TLines Epilogue;
    std::vector<std::unique_ptr<TMimePart>> SubParts;
    int Depth = 0;
    int MaxDepth = -1;
    std::size_t MaxLineLength = 78;
    bool HasUuBlock = false;
    bool ConvertText = true;
    bool ForceHtmlConvert = false;

    // Empties the texts and lists and frees the children; DefaultCharset, Depth, MaxDepth and
    // MaxLineLength stay.
    void Clear();
    TMimePart& AddSubPart();
    std::size_t SubPartCount() const { return SubParts.size(); }
    TMimePart* SubPart(std::size_t i) const { return i < SubParts.size() ? SubParts[i].get() : nullptr; }

    void SetPrimaryType(std::string_view name);
    void SetEncodingName(std::string_view name);
    void SetCharsetName(std::string_view name);
    void SetTypeFromFileName(std::string_view name);

    void BuildHeaders();
    void EncodeBody();
    // Fills Lines from Headers (folded), Body and the children (rendered straight into this part's
    // Lines; their own Lines stay empty). Body keeps its lines.
    void RenderLines();
    // Parses Lines into Headers, the fields, Body and the children. The lines are handed over to the
    // parts that hold them afterwards: Lines is empty when it returns.
    void SplitLines();
    void ReadHeaders();
    void DecodeBody();
    bool CanNest() const;

    // The file name parameter as the headers carried it (before decoding), for readers that decode it
    // into a set of their own.
    const std::string& RawFileName() const { return rawFileName_; }

    // RenderLines into `out` that moves the Body lines of this part and its children instead of copying
    // them; every Body is empty afterwards. The message uses it when composing.
    void RenderLinesHandingOver(TLines& out);

private:
    std::size_t RenderedSize() const;
    void RenderInto(TLines& out, bool handOver);
    // Lines of `src` before index `uuFrom` are known not to open a uuencoded block, so taking them
    // needs no look at their text.
    void SplitRange(TLines& src, std::size_t begin, std::size_t end, std::size_t& partsLeft,
                    std::size_t uuFrom);
    void TakeLine(TLines& into, std::string&& line, bool mayOpenUu);

    std::string rawFileName_;
};

// Folds one header line into pieces no longer than `maxLen` where a separator allows, each following
// piece starting with a space, and appends them to `out`.
void FoldHeaderLine(std::string_view line, std::size_t maxLen, TLines& out);

// The value of parameter `name` (letter case ignored) in a header line such as a Content-type line,
// unquoted; RFC 2231 forms (name*=charset''%XX, name*0*=...) are joined and decoded into `target`.
// Empty when the line has no such parameter.
std::string HeaderParameter(std::string_view line, std::string_view name, CharsetId target);

// A new multipart boundary; two made one after the other always differ.
std::string NewBoundary();

} // namespace vr
