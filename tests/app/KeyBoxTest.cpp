/*
 * Tests the key box. It checks the KeyBoxText rules (which characters and lengths are valid, how
 * text becomes the 16 key bytes, how a new key is generated) and how the controller applies them
 * to edits, focus loss, generation and saving. KeyBoxTest switches challenge-response on, so the
 * key controls are enabled.
 */
#include "app/FakeHostControllerTest.h"
#include "app/KeyBoxText.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

const std::string k32 = "0123456789abcdefABCDEF0123456789";

TEST(KeyBoxText, Validity) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},     {"a", true},        {"g", false},       {"0x", true},
        {"0X", true},   {"x0", false},      {"fF", true},       {"0x1", true},
        {k32, true},    {k32 + "0", false}, {"0x" + k32, true}, {"0x" + k32 + "0", false},
        {"0xg", false}, {"12 4", false},    {"0x0x", false},
    };
    // Valid text is at most 32 hex digits after an optional single 0x or 0X; empty text and a bare
    // prefix pass, while spaces, a second prefix or an x anywhere else fail.
    for (const auto& c : cases) EXPECT_EQ(IsValidKeyText(c.text), c.valid) << c.text;
}

TEST(KeyBoxText, KeyBytesFromPairs) {
    const auto plain = KeyBytesFromText("00112233445566778899aabbccddeeff");
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x11);
    EXPECT_EQ(plain[15], 0xff);
    // A 0x prefix is read as the pair "0x" (0); the rest comes from the first 30 digits.
    const auto prefixed = KeyBytesFromText("0x" + std::string("0102030405060708090a0b0c0d0e0f10"));
    EXPECT_EQ(prefixed[0], 0x00);
    EXPECT_EQ(prefixed[1], 0x01);
    EXPECT_EQ(prefixed[15], 0x0f);
    // Short texts: missing positions are 0, a lone digit is its own value.
    const auto shortKey = KeyBytesFromText("abc");
    EXPECT_EQ(shortKey[0], 0xab);
    EXPECT_EQ(shortKey[1], 0x0c);
    EXPECT_EQ(shortKey[2], 0x00);
}

TEST(KeyBoxText, GeneratedKeysAreLowercaseAndValid) {
    int next = 0x1234500;
    // With a counter starting at 0x1234500, the key comes out as bytes 00 to 0f in order, in
    // lowercase.
    const std::string key = GenerateKeyText([&] { return next++; });
    EXPECT_EQ(key, "000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(IsValidKeyText(key));
}

class KeyBoxTest : public FakeHostControllerTest {
protected:
    void SetUp() override {
        StartReady();
        dlg->OnChallengeResponseClicked();
    }
};

TEST_F(KeyBoxTest, InvalidEditsAreUndone) {
    const struct {
        std::string typed;
        std::string shown;
    } steps[] = {
        {"", ""},
        {"g", ""},  // a letter after f into an empty box
        {"0123abcd", "0123abcd"},
        {k32, k32},
        {k32 + "1", k32},  // a 33rd digit
        {"0x" + k32, "0x" + k32},
        {"0x" + k32 + "1", "0x" + k32},  // a 35th character
    };
    for (const auto& step : steps) {
        // An edit that would make the text invalid puts back the last accepted text, rather than
        // clearing the box.
        dlg->OnKeyBoxEdited(step.typed);
        EXPECT_EQ(Text(IDC_KEY), step.shown) << step.typed;
    }
    // The accepted text is what is saved.
    dlg->OnClose();
    // The saved key sits under kSettingsKey as the "SecretKey" value.
    EXPECT_EQ(std::get<std::string>(settings.keys[kSettingsKey].at("SecretKey")), "0x" + k32);
}

TEST_F(KeyBoxTest, LeavingAShortKeyAsksForAllDigits) {
    struct Focus : DialogModelObserver {
        void OnFocusRequested(int id, bool selectAll) override {
            requests.push_back(std::to_string(id) + (selectAll ? " all" : ""));
        }
        std::vector<std::string> requests;
    } focus;
    dlg->Model().SetObserver(&focus);
    dlg->OnKeyBoxEdited("01234567");
    // Leaving the box with fewer than 32 digits shows the message and asks for focus back with all
    // text selected.
    dlg->OnKeyBoxKillFocus();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text,
              "The authentication key is a 32-digit (128-bit) hexadecimal value. All 32 digits "
              "in the key must be specified. ");
    EXPECT_EQ(focus.requests, std::vector<std::string>{"1002 all"});
    dlg->OnKeyBoxEdited(k32);
    dlg->OnKeyBoxKillFocus();
    // With all 32 digits, leaving the box shows nothing further.
    EXPECT_EQ(prompts.shown.size(), 1u);
    dlg->Model().SetObserver(nullptr);
}

TEST_F(KeyBoxTest, GeneratedKeyIsShownAndKept) {
    dlg->OnGenerateNewKey();
    const std::string key = Text(IDC_KEY);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The generated key counts as the accepted text, so a 33rd digit is undone back to it.
    dlg->OnKeyBoxEdited(key + "0");
    EXPECT_EQ(Text(IDC_KEY), key);
}

TEST_F(KeyBoxTest, CheckBoxesToggleTheirFlags) {
    EXPECT_TRUE(Model().Control(IDC_CHALLENGE_RESPONSE).checked);
    EXPECT_EQ(EnabledAmong({IDC_KEY, IDC_GENERATE_KEY}),
              (std::vector<int>{IDC_KEY, IDC_GENERATE_KEY}));
    dlg->OnChallengeResponseClicked();
    EXPECT_FALSE(Model().Control(IDC_CHALLENGE_RESPONSE).checked);
    // Unchecking challenge-response disables both key controls.
    EXPECT_TRUE(EnabledAmong({IDC_KEY, IDC_GENERATE_KEY}).empty());

    dlg->OnMitmClicked();
    EXPECT_TRUE(Model().Control(IDC_MITM).checked);
    EXPECT_TRUE(dlg->BleInterface()->MitmProtection());

    dlg->OnAbout();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].caption, "About Vornik Mirelo Over-the-Air Upgrader");
    EXPECT_EQ(prompts.shown[0].text, "Vornik Mirelo\u00ae Over-the-Air Upgrader, version 3.0.0.5");
}

}  // namespace
