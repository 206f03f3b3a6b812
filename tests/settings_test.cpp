// The settings store: lookup order, empty variables, case of keys, boolean conversion.
#include "base/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace settings = corvane::settings;

namespace {

// The settings and the environment belong to the whole process, so each test clears both before
// and after itself. Clearing first matters too, since the variables may be inherited from the
// shell that started the tests.
struct SettingsTest : ::testing::Test {
    void SetUp() override {
        settings::resetForTesting();
        unsetenv("CORVANE_TEST_PORT");
        unsetenv("corvane_test_port");
        settings::bindEnv("ListenPort", "CORVANE_TEST_PORT");
        settings::setDefault("ListenPort", std::string("7200"));
    }
    void TearDown() override {
        unsetenv("CORVANE_TEST_PORT");
        unsetenv("corvane_test_port");
        unsetenv("CORVANE_TEST_DEBUG");
        settings::resetForTesting();
    }
};

// A variable set to the empty string counts as absent, so it cannot be used to blank out a
// default.
TEST_F(SettingsTest, DefaultAppliesWhenVariableIsAbsentOrEmpty) {
    EXPECT_EQ(settings::getString("ListenPort"), "7200");
    setenv("CORVANE_TEST_PORT", "", 1);
    EXPECT_EQ(settings::getString("ListenPort"), "7200");
}

// Spaces and letter case are kept; a caller that wants a trimmed value has to trim it.
TEST_F(SettingsTest, VariableIsTakenVerbatim) {
    setenv("CORVANE_TEST_PORT", " 8080", 1);
    EXPECT_EQ(settings::getString("ListenPort"), " 8080");
    setenv("CORVANE_TEST_PORT", "Http-Alt ", 1);
    EXPECT_EQ(settings::getString("ListenPort"), "Http-Alt ");
}

// The lower-case variable is a different one to the system, so the first read still gives the
// default.
TEST_F(SettingsTest, KeysIgnoreCaseButVariableNamesDoNot) {
    setenv("corvane_test_port", "9999", 1);
    EXPECT_EQ(settings::getString("listenport"), "7200");
    setenv("CORVANE_TEST_PORT", "8080", 1);
    EXPECT_EQ(settings::getString("LISTENPORT"), "8080");
    EXPECT_EQ(settings::getString("listenPort"), "8080");
}

// A value kept from the first read would make the second comparison fail.
TEST_F(SettingsTest, EveryReadLooksAtTheEnvironmentAfresh) {
    setenv("CORVANE_TEST_PORT", "1", 1);
    EXPECT_EQ(settings::getString("ListenPort"), "1");
    setenv("CORVANE_TEST_PORT", "2", 1);
    EXPECT_EQ(settings::getString("ListenPort"), "2");
}

// A key with neither default nor variable gives an empty string and false, with no error.
TEST_F(SettingsTest, UnknownKeyReadsAsNothing) {
    EXPECT_EQ(settings::getString("NoSuchKey"), "");
    EXPECT_FALSE(settings::getBool("NoSuchKey"));
}

TEST_F(SettingsTest, BooleanDefaultAndBooleanFromVariable) {
    settings::bindEnv("Debug", "CORVANE_TEST_DEBUG");
    settings::setDefault("Debug", false);
    EXPECT_FALSE(settings::getBool("Debug"));
    // A boolean default can also be read as text.
    EXPECT_EQ(settings::getString("Debug"), "false");

    struct row {
        const char* text;
        bool value;
    };
    // Six spellings mean true and six mean false. Anything else, including "tRUE", "yes" and text
    // with a space around it, also reads as false and not as an error.
    const row rows[] = {
        {"1", true},      {"t", true},      {"T", true},    {"TRUE", true}, {"true", true},
        {"True", true},   {"0", false},     {"f", false},   {"F", false},   {"FALSE", false},
        {"false", false}, {"False", false}, {"yes", false}, {"on", false},  {"tRUE", false},
        {" true", false}, {"true ", false}, {"2", false},   {"y", false},
    };
    for (const row& r : rows) {
        setenv("CORVANE_TEST_DEBUG", r.text, 1);
        EXPECT_EQ(settings::getBool("Debug"), r.value) << '"' << r.text << '"';
        EXPECT_EQ(settings::parseBool(r.text), r.value) << '"' << r.text << '"';
    }
    setenv("CORVANE_TEST_DEBUG", "", 1);
    EXPECT_FALSE(settings::getBool("Debug"));
}

// A text default goes through the same conversion as a variable, and a key may be given a default
// of another type later.
TEST_F(SettingsTest, TextDefaultReadAsBoolean) {
    settings::setDefault("Flag", std::string("True"));
    EXPECT_TRUE(settings::getBool("Flag"));
    settings::setDefault("Flag", true);
    EXPECT_TRUE(settings::getBool("flag"));
}

}  // namespace
