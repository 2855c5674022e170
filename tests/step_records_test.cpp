// Our STEP reader against the toolkit's own: the same records (every ident, type and
// argument text the toolkit's data is handed) and the same model, or a decline.
#include "support/reader_records.h"

#include "step_import/step_import.h"
#include "step_import/step_import_detail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Builds STEP texts or loads STEP files, then hands each to compareReaders, which reports whether
// either reader accepted it, whether the toolkit found errors, and the first difference as text.
// Inputs both must read are held to an empty difference, while inputs ours must refuse go straight
// to readStepRecords, without the toolkit. Handwritten rows, generated fixtures and a corpus
// folder feed these checks. The corpus is listed before its tests run, as each file name becomes a
// test parameter.
std::string stepFile(std::string_view data, std::string_view header = "")
{
    std::string text = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('a test'),'2;1');\n"
                       "FILE_NAME('t.stp','2026-12-19T10:00:00',('me'),('us'),'pre','sys','');\n"
                       "FILE_SCHEMA(('AUTOMOTIVE_DESIGN { 1 0 10303 214 1 1 1 1 }'));\n";
    // Extra header records go after the three fixed ones and before ENDSEC, so they are read as
    // part of the header section.
    text += header;
    text += "ENDSEC;\nDATA;\n";
    text += data;
    text += "\nENDSEC;\nEND-ISO-10303-21;\n";
    return text;
}

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode keeps CR LF pairs as they are on disk. A file that cannot be opened gives an
    // empty string and no error, so callers must also check that the readers accepted the text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Row {
    const char* name;
    // Owns its bytes and knows its length, so a row can carry a NUL in the middle.
    std::string text;
};

class ReaderTest : public testing::Test {
protected:
    // Runs once before the first test of a suite, and again for the derived corpus suite, which
    // inherits it.
    static void SetUpTestSuite() { silenceToolkitMessenger(); }
};

// Texts where the scanner's rules are easy to get wrong; ours must read each as the toolkit does.
TEST_F(ReaderTest, ReadsWhatTheToolkitReadsAsTheToolkitDoes)
{
    const Row rows[] = {
        {"points and reals", stepFile("#1=CARTESIAN_POINT('',(0.,1.5,-2.E-3));\n#2=CARTESIAN_POINT('p',(.5,+3,12));\n"
                                      "#3=MEASURE(1.E400,1.5.6,-0.5E+10,1.E-,007);")},
        {"nested and typed lists",
         stepFile("#1=B_SPLINE_CURVE_WITH_KNOTS('',3,(#2,#3),.UNSPECIFIED.,.F.,.U.,(4,4),(0.,1.),.UNSPECIFIED.);\n"
                  "#4=PROPERTY(LENGTH_MEASURE(1.5),(POSITIVE_LENGTH_MEASURE(2.),(3,(4),())),());\n"
                  "#5=X((1),(2),(3),(4),(5),(6),(7),(8),(9),(10),(11),((12)));")},
        {"complex entities",
         stepFile("#1=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#5,#6))"
                  "REPRESENTATION_CONTEXT('ID','3D'));\n#2=( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );\n"
                  "#3=(A((1,(2)),B(3))C(((4))));")},
        {"texts", stepFile("#1=PRODUCT('it''s','a,b','line\nbreak','\\X2\\00E9\\X0\\','',$);\n"
                           "#2=PRODUCT('a' ,'b'\n,'c'\r\n,'d' ;'e' ,'f''');\n#3=T('a'/*c*/,'b');\n"
                           "#4=T('(',')',';','/* no comment */','#5','$');")},
        {"comments and line ends", stepFile("/* first */#1=/**/ A(/* a */1/* b */,2 /***/)/* c */;\r\n"
                                            "/** / * **/#2\t= B(.T.,T.,1A.);\r\n#3  =  C ( 1 , ( 2 ) ) ;")},
        {"odd tokens",
         stepFile("#1=A(*,$,\"0AF\",!MY_TYPE(1),_X(2),#0012,#2);\n#2=!USER_DEFINED('x');\n#010=B(1E5(2));")},
        {"keywords in other cases",
         "iso-10303-21;\nheader;\nFile_Description(('x'),'2;1');\nendsec;\ndata;\n#1=data(1);\n#2=HEADER(2);\n"
         "EndSec;\nend-iso-10303-21;\nanything at all (after the end",},
        {"header lists and sub-lists", stepFile("#1=A(1);", "FILE_POPULATION('a',(('b'),('c')),$);\n")},
    };
    for (const Row& row : rows) {
        const ReaderComparison comparison = compareReaders(row.text);
        // Without this check, a row that the toolkit rejects would prove nothing about matching
        // it.
        EXPECT_TRUE(comparison.toolkitRead && !comparison.toolkitFoundErrors) << row.name;
        EXPECT_TRUE(comparison.oursRead) << row.name;
        EXPECT_EQ(comparison.difference, "") << row.name;
    }
}

// What ours does not read token for token is left to the toolkit's reader. (Scopes crash
// the toolkit's reader itself: it frees a record it never allocated on its own.)
TEST_F(ReaderTest, DeclinesWhatItCannotPromise)
{
    const Row rows[] = {
        {"lower-case exponent", stepFile("#1=A(1.5e3);")},
        {"comment before '='", stepFile("#1/**/=A(1);")},
        {"line break before '='", stepFile("#1\n=A(1);")},
        {"scope", stepFile("#1=A(1);\n#2=&SCOPE\n#3=B(2);\nENDSCOPE C(#3);")},
        {"ENDSTEP", stepFile("#1=A(1);").replace(stepFile("#1=A(1);").find("END-ISO-10303-21;"), 17, "ENDSTEP;")},
        {"empty header", "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=A(1);\nENDSEC;\nEND-ISO-10303-21;\n"},
        {"empty data", stepFile("")},
        {"stray character", stepFile("#1=A(1,?);")},
        {"hexadecimal digit past F", stepFile("#1=A(\"0AG1\");")},
        {"lower-case hexadecimal", stepFile("#1=A(\"0af\");")},
        {"NUL in a text", stepFile(std::string("#1=A('a\0b');", 12))},
        {"missing comma", stepFile("#1=A(1 2);")},
        {"missing semicolon", stepFile("#1=A(1)\n#2=B(2);")},
        {"open comment", stepFile("#1=A(1); /* never closed")},
        {"open text", stepFile("#1=A('never closed);")},
        {"lone sign", stepFile("#1=A(-);")},
        {"not STEP", "solid cube\nfacet normal 0 0 1\n"},
        {"lists nested past any file's", stepFile("#1=A" + std::string(100000, '(') + std::string(100000, ')') + ";")},
    };
    struct NoSink final : StepRecordSink {
        void record(std::string_view, std::string_view, std::span<const StepArgument>) override {}
        void endOfHeader() override {}
    } sink;
    for (const Row& row : rows) EXPECT_FALSE(readStepRecords(row.text, sink).read) << row.name;
}

// Inputs the fuzzer found, kept as they were found: ours declines them, or reads them as
// the toolkit does (declined ones never reach the toolkit's reader in the fuzzer).
TEST_F(ReaderTest, FuzzFindingsAreDeclinedOrReadAlike)
{
    struct NoSink final : StepRecordSink {
        void record(std::string_view, std::string_view, std::span<const StepArgument>) override {}
        void endOfHeader() override {}
    } sink;
    for (const auto& entry : std::filesystem::directory_iterator(ORLIMO_FUZZ_REGRESSIONS "/step_records")) {
        const std::string text = readFile(entry.path());
        const StepRecordsOutcome outcome = readStepRecords(text, sink);
        if (!outcome.read) continue;
        EXPECT_EQ(compareReaders(text).difference, "") << entry.path();
    }
    // The first finding: an entity number past a 32-bit int, refused with its number.
    const std::string past = stepFile("#1=A(1);\n#2147483648=A(2);");
    const StepRecordsOutcome outcome = readStepRecords(past, sink);
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ(outcome.refusal, "STEP: entity number #2147483648 is out of range");
}

TEST_F(ReaderTest, GeneratedFixtures)
{
    // These names must match the files that make_step_fixtures writes.
    for (const char* name : {"assembly.step", "open_shell.step"}) {
        const ReaderComparison comparison = compareReaders(readFile(std::filesystem::path(ORLIMO_STEP_FIXTURES) / name));
        EXPECT_EQ(comparison.difference, "") << name;
        EXPECT_TRUE(comparison.oursRead && comparison.toolkitRead) << name;
    }
}

// Every file of the corpus (real CAD systems' files), one test each.
std::vector<std::string> corpusFiles()
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing folder yields an empty loop instead of an exception while the
    // tests are being registered.
    for (const auto& entry : std::filesystem::directory_iterator(ORLIMO_STEP_CORPUS, error)) {
        const std::string extension = entry.path().extension().string();
        // The comparison is case-sensitive, so "part.STP" is not picked up.
        if (extension == ".stp" || extension == ".step") names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the test order the same from run to run.
    std::sort(names.begin(), names.end());
    if (names.empty()) names.push_back(""); // one test, which says where it looked
    return names;
}

// Takes only the parameter interface, because ReaderTest already brings in testing::Test.
class CorpusReaderTest : public ReaderTest, public testing::WithParamInterface<std::string> {};

TEST_P(CorpusReaderTest, SameRecordsAndModel)
{
    if (GetParam().empty()) GTEST_SKIP() << "STEP corpus not found at " << ORLIMO_STEP_CORPUS;
    const ReaderComparison comparison = compareReaders(readFile(std::filesystem::path(ORLIMO_STEP_CORPUS) / GetParam()));
    // Must be empty for damaged files too, where ours is expected to decline.
    EXPECT_EQ(comparison.difference, "");
    EXPECT_TRUE(comparison.toolkitRead);
    // Ours declines where the toolkit's reader had to recover from syntax errors (a damaged
    // file), and nowhere else.
    EXPECT_EQ(comparison.oursRead, !comparison.toolkitFoundErrors);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusReaderTest, testing::ValuesIn(corpusFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // GoogleTest does not accept an empty test name, so the placeholder
                             // parameter gets a word of its own.
                             std::string name = info.param.empty() ? "absent" : info.param;
                             // GoogleTest allows only letters, digits and underscores here, and
                             // the names must be distinct: "part-1.stp" becomes "part_1_stp". The
                             // cast matters for non-ASCII bytes, as isalnum is undefined for
                             // negative values.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
