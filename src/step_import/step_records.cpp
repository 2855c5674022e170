// The records of a STEP (ISO 10303-21) text, made exactly as the toolkit's own scanner and
// parser make them, for the toolkit's own model building.
//
// The toolkit's reader (a flex scanner fed one character at a time through an istream, and a
// record list whose argument append walks the list) is most of the reading time on large
// files. This one reads the text where it lies, once to count and once to hand the records
// over, and keeps only the records of the entity being read.
//
// What "exactly" means: the same records in the same order with the same idents, types and
// arguments (texts as the scanner cuts them, quotes, dots and '#' kept). Records are handed
// over when their list closes, so the sub-lists of an entity come before it; a sub-list is
// named "$k" after the k-th list opened inside its entity (the entity's own list is the 0th,
// counting restarts at each type of a complex entity) and has the type of a typed parameter
// or "/* (SUB) */". A header entity and the second and later parts of a complex entity are
// named "#0".
//
// Tokens follow the scanner's rules, longest match first and the earlier rule on a tie:
// "12" is an integer, "1." and ".5." reals, "1.E5" a real, "1E5" a type name, ".T." and
// "T." enumerations; a text ends at the first quote that blanks (space, '"', CR, LF) and
// then ',' or ')' follow. What this reader does not follow token for token is declined, and
// the toolkit's reader reads the file: a syntax error (the toolkit recovers from errors in
// ways of its own), scopes, an empty header or data section, "ENDSTEP;", stray characters
// other than '*', NUL bytes, a missing "END-ISO-10303-21;", lists nested over a thousand deep.
#include "step_import/step_import_detail.h"

#include <cstring>
#include <deque>
#include <utility>

namespace {

enum class Token {
    entity,    // "#12" before '='
    ident,     // "#12" anywhere else
    value,     // an argument: number, text, enumeration, hexadecimal, '$', '*'
    type,      // an entity or parameter type name
    open,      // (
    close,     // )
    comma,     // ,
    equals,    // =
    semicolon, // ;
    fileStart, // ISO-10303-21;
    header,    // HEADER;
    endSection,// ENDSEC;
    data,      // DATA;
    fileEnd,   // END-ISO-10303-21;
    end,       // end of the text
    declined,  // what only the toolkit's reader reads as it does
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperWord(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }
bool isWord(char c) { return isUpperWord(c) || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithNoCase(const char* at, const char* end, std::string_view word)
{
    if (static_cast<std::size_t>(end - at) < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (upper(at[i]) != word[i]) return false;
    return true;
}

// Whether a number of decimal digits is at most 2147483647, leading zeros aside.
bool fitsTheToolkit(std::string_view digits)
{
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    constexpr std::string_view kLargest = "2147483647";
    return digits.size() < kLargest.size() || (digits.size() == kLargest.size() && digits <= kLargest);
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

    Token kind = Token::end;
    std::string_view text;     // of entity, ident, value and type tokens
    StepParam param{};       // of value tokens

    std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
    // An entity number past what the toolkit holds (a 32-bit int): its model load
    // dereferences null on one, so such a file is refused, not handed to either reader.
    std::string_view outOfRange;

    Token next()
    {
        kind = lex();
        return kind;
    }

private:
    std::size_t count(const char* from, bool (*in)(char)) const
    {
        const char* p = from;
        while (p < end_ && in(*p)) ++p;
        return static_cast<std::size_t>(p - from);
    }
    char at(const char* p) const { return p < end_ ? *p : '\0'; }

    // Blanks and comments; false on what the scanner would read otherwise (NUL, an open comment).
    bool skipBlanks()
    {
        while (at_ < end_) {
            const char c = *at_;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++at_;
            } else if (c == '/' && at(at_ + 1) == '*') {
                const char* close = at_ + 2;
                for (;;) {
                    close = static_cast<const char*>(std::memchr(close, '*', static_cast<std::size_t>(end_ - close)));
                    if (close == nullptr) return false;
                    while (close < end_ && *close == '*') ++close;
                    if (close < end_ && *close == '/') break;
                }
                at_ = close + 1;
            } else {
                return c != '\0';
            }
        }
        return true;
    }

    Token take(Token token, std::size_t length)
    {
        text = std::string_view(at_, length);
        at_ += length;
        return token;
    }
    Token takeValue(StepParam type, std::size_t length)
    {
        param = type;
        return take(Token::value, length);
    }

    Token lex()
    {
        if (!skipBlanks()) return Token::declined;
        if (at_ == end_) return Token::end;
        switch (*at_) {
        case '(': ++at_; return Token::open;
        case ')': ++at_; return Token::close;
        case ',': ++at_; return Token::comma;
        case '=': ++at_; return Token::equals;
        case ';': ++at_; return Token::semicolon;
        case '$': return takeValue(StepParam::omitted, 1);
        // A stray character is an argument of its own to the scanner; '*' (a derived
        // attribute) is the one that well-formed files hold.
        case '*': return takeValue(StepParam::misc, 1);
        case '\'': return lexText();
        case '"': return lexHexadecimal();
        case '#': return lexInstanceName();
        case '!': {
            const std::size_t run = count(at_ + 1, isWord);
            return run == 0 ? Token::declined : take(Token::type, run + 1);
        }
        default: return lexWord();
        }
    }

    Token lexText()
    {
        for (const char* quote = at_ + 1;; ++quote) {
            quote = static_cast<const char*>(std::memchr(quote, '\'', static_cast<std::size_t>(end_ - quote)));
            if (quote == nullptr) return Token::declined;
            const char* after = quote + 1;
            while (after < end_ && (*after == ' ' || *after == '"' || *after == '\n' || *after == '\r')) ++after;
            if (after < end_ && (*after == ',' || *after == ')')) {
                const std::size_t length = static_cast<std::size_t>(quote + 1 - at_);
                // The toolkit keeps texts as C strings: a NUL would cut it short there.
                if (std::memchr(at_, '\0', length) != nullptr) return Token::declined;
                return takeValue(StepParam::text, length);
            }
        }
    }

    Token lexHexadecimal()
    {
        const std::size_t digits = count(at_ + 1, [](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); });
        if (digits == 0 || at(at_ + 1 + digits) != '"') return Token::declined;
        return takeValue(StepParam::hexadecimal, digits + 2);
    }

    Token lexInstanceName()
    {
        const std::size_t digits = count(at_ + 1, isDigit);
        if (digits == 0) return Token::declined;
        if (!fitsTheToolkit(std::string_view(at_ + 1, digits))) {
            outOfRange = std::string_view(at_, digits + 1);
            return Token::declined;
        }
        const char* after = at_ + 1 + digits;
        while (after < end_ && (*after == ' ' || *after == '\t')) ++after;
        return take(at(after) == '=' ? Token::entity : Token::ident, digits + 1);
    }

    // Numbers, enumerations, type names and keywords, which the scanner tells apart by the
    // longest match: every rule that can start here is measured, the longest wins, and on a
    // tie the rule the scanner lists first.
    Token lexWord()
    {
        const char* p = at_;
        const char c = *p;
        const bool sign = c == '-' || c == '+';
        const bool dot = c == '.';
        std::size_t integer = 0, real = 0, exponent = 0, enumeration = 0, word = 0, keyword = 0;
        Token keywordToken = Token::declined;

        if (sign || isDigit(c)) integer = 1 + count(p + 1, isDigit);
        if (sign || dot || isDigit(c)) {
            const std::size_t rest = count(p + 1, [](char d) { return d == '.' || isDigit(d); });
            if (rest > 0) real = 1 + rest;
            const char e = at(p + real);
            const char s = at(p + real + 1);
            if (real > 0 && e == 'E' && (s == '-' || s == '+' || isDigit(s)))
                exponent = real + 2 + count(p + real + 2, isDigit);
        }
        {
            const std::size_t dots = count(p, [](char d) { return d == '.'; });
            const std::size_t run = count(p + dots, isUpperWord);
            if (run > 0 && at(p + dots + run) == '.') enumeration = dots + run + 1;
        }
        if (isWord(c)) {
            word = count(p, isWord);
            const std::string_view run(p, word);
            const auto named = [&](std::string_view name) {
                if (run.size() != name.size()) return false;
                for (std::size_t i = 0; i < name.size(); ++i)
                    if (upper(run[i]) != name[i]) return false;
                return true;
            };
            if (at(p + word) == ';') {
                // "STEP;" and "ENDSTEP;" are keywords that well-formed files never use.
                constexpr std::pair<std::string_view, Token> kKeywords[] = {
                    {"HEADER", Token::header}, {"ENDSEC", Token::endSection}, {"DATA", Token::data},
                    {"STEP", Token::declined}, {"ENDSTEP", Token::declined}};
                for (const auto& [name, token] : kKeywords)
                    if (named(name)) keyword = word + 1, keywordToken = token;
            }
            if (named("ENDSCOPE")) keyword = word; // scopes: declined
            const auto dashedNumber = [&](std::size_t from) -> std::size_t {
                const std::size_t to = from + count(p + from, [](char d) { return d == '-' || isDigit(d); });
                return at(p + to) == ';' ? to + 1 : 0;
            };
            if (startsWithNoCase(p, end_, "END-ISO")) {
                if (const std::size_t length = dashedNumber(7); length > keyword) {
                    keyword = length;
                    keywordToken = Token::fileEnd;
                }
            } else if (startsWithNoCase(p, end_, "ISO")) {
                if (const std::size_t length = dashedNumber(3); length > keyword) {
                    keyword = length;
                    keywordToken = Token::fileStart;
                }
            }
        }

        // The scanner's rule order: integer, real, real with exponent, enumeration, keywords, type.
        std::size_t best = integer;
        Token token = Token::value;
        StepParam type = StepParam::integer;
        if (real > best) best = real, type = StepParam::real;
        if (exponent > best) best = exponent, type = StepParam::real;
        if (enumeration > best) best = enumeration, type = StepParam::enumeration;
        if (keyword > best) best = keyword, token = keywordToken;
        if (word > best) best = word, token = Token::type;
        if (best == 0) return Token::declined;
        // A lone sign is an integer to the scanner and to nobody else.
        if (token == Token::value && type == StepParam::integer && best == 1 && sign) return Token::declined;
        if (token == Token::value) return takeValue(type, best);
        return take(token, best);
    }

    const char* begin_;
    const char* at_;
    const char* end_;
};

// "$k" for every k a file needs, made once: records refer to them by view.
std::string_view subListName(std::size_t k)
{
    static std::deque<std::string> names;
    while (names.size() <= k) names.push_back("$" + std::to_string(names.size()));
    return names[k];
}

constexpr std::string_view kSubListType = "/* (SUB) */";
// Lists open at once, at most: real files nest a few deep, and the parser recurses once a
// list, so a file of a million '(' must not reach the end of the stack.
constexpr std::size_t kMaxOpenLists = 1000;
constexpr std::string_view kUnnamed = "#0";

class Parser {
public:
    Parser(std::string_view text, StepRecordSink& sink, const std::function<void(std::size_t)>& onOffset)
        : lexer_(text), sink_(sink), onOffset_(onOffset)
    {
    }

    std::size_t offset() const { return lexer_.offset(); }
    std::string_view outOfRange() const { return lexer_.outOfRange; }

    bool file()
    {
        if (lexer_.next() != Token::fileStart || lexer_.next() != Token::header) return false;
        if (lexer_.next() != Token::type) return false; // an empty header: the toolkit's own case
        while (lexer_.kind == Token::type) {
            beginEntity(kUnnamed, lexer_.text);
            if (lexer_.next() != Token::open || !list() || lexer_.kind != Token::semicolon) return false;
            lexer_.next();
        }
        if (lexer_.kind != Token::endSection || lexer_.next() != Token::data) return false;
        sink_.endOfHeader();
        if (lexer_.next() != Token::entity) return false; // an empty data section: the toolkit's own case
        while (lexer_.kind == Token::entity) {
            if (!instance()) return false;
            if (onOffset_) onOffset_(lexer_.offset());
        }
        return lexer_.kind == Token::endSection && lexer_.next() == Token::fileEnd;
    }

private:
    struct Open {
        std::string_view ident, type;
        std::size_t firstParam;
    };

    void beginEntity(std::string_view ident, std::string_view type)
    {
        entityIdent_ = ident;
        entityType_ = type;
        lists_ = 0;
    }

    // #n = TYPE(...); or #n = (TYPE(...) TYPE(...) ...);
    bool instance()
    {
        const std::string_view ident = lexer_.text;
        if (lexer_.next() != Token::equals) return false;
        if (lexer_.next() == Token::type) {
            beginEntity(ident, lexer_.text);
            if (lexer_.next() != Token::open || !list()) return false;
        } else if (lexer_.kind == Token::open) {
            std::string_view partIdent = ident;
            if (lexer_.next() != Token::type) return false;
            while (lexer_.kind == Token::type) {
                beginEntity(partIdent, lexer_.text);
                partIdent = kUnnamed;
                if (lexer_.next() != Token::open || !list()) return false;
            }
            if (lexer_.kind != Token::close) return false;
            lexer_.next();
        } else {
            return false;
        }
        if (lexer_.kind != Token::semicolon) return false;
        lexer_.next();
        return true;
    }

    // At an opening parenthesis: the list to its closing one, which is handed over as a
    // record; leaves the lexer on the token after it.
    bool list()
    {
        std::string_view ident = entityIdent_, type = entityType_;
        if (lists_ > 0) {
            ident = subListName(lists_);
            type = pendingType_;
        }
        pendingType_ = kSubListType;
        if (open_.size() == kMaxOpenLists) return false;
        ++lists_;
        open_.push_back({ident, type, params_.size()});
        if (lexer_.next() != Token::close) {
            for (;;) {
                if (!argument()) return false;
                if (lexer_.kind == Token::close) break;
                if (lexer_.kind != Token::comma) return false;
                lexer_.next();
            }
        }
        const Open done = open_.back();
        open_.pop_back();
        sink_.record(done.ident, done.type,
                     std::span<const StepArgument>(params_.data() + done.firstParam, params_.size() - done.firstParam));
        params_.resize(done.firstParam);
        lexer_.next();
        if (!open_.empty()) params_.push_back({StepParam::subList, done.ident});
        return true;
    }

    bool argument()
    {
        switch (lexer_.kind) {
        case Token::ident: params_.push_back({StepParam::ident, lexer_.text}); break;
        case Token::value: params_.push_back({lexer_.param, lexer_.text}); break;
        case Token::open: return list();
        case Token::type:
            pendingType_ = lexer_.text;
            return lexer_.next() == Token::open && list();
        default: return false;
        }
        lexer_.next();
        return true;
    }

    Lexer lexer_;
    StepRecordSink& sink_;
    const std::function<void(std::size_t)>& onOffset_;
    std::string_view entityIdent_, entityType_, pendingType_ = kSubListType;
    std::size_t lists_ = 0;
    std::vector<Open> open_;
    std::vector<StepArgument> params_;
};

} // namespace

StepRecordsOutcome readStepRecords(std::string_view text, StepRecordSink& sink, const std::function<void(std::size_t)>& onOffset)
{
    Parser parser(text, sink, onOffset);
    const bool read = parser.file();
    StepRecordsOutcome outcome{read, read ? text.size() : parser.offset(), {}};
    if (!parser.outOfRange().empty())
        outcome.refusal = "STEP: entity number " + std::string(parser.outOfRange()) + " is out of range";
    return outcome;
}
