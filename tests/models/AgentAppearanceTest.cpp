// AgentAppearance: choices, lists, defaults, normalisation, the tolerant reader, the writer.
#include "kelo/models/AgentAppearance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelo {
namespace {

using Appearance = AgentAppearance;
constexpr double infinity = std::numeric_limits<double>::infinity();

template <RawValueEnum E>
std::vector<std::string> rawValues() {
    std::vector<std::string> values;
    for (E value : allCases<E>) values.emplace_back(rawValue(value));
    return values;
}

template <RawValueEnum E>
std::vector<std::string> displayNames() {
    std::vector<std::string> names;
    for (E value : allCases<E>) names.emplace_back(displayName(value));
    return names;
}

// Raw values, display names and case order of the five choices.
TEST(AgentAppearanceTest, Choices) {
    using V = std::vector<std::string>;
    EXPECT_EQ(rawValues<Appearance::Body>(), (V{"round", "square", "capsule", "flower", "triangle", "heart"}));
    EXPECT_EQ(displayNames<Appearance::Body>(), (V{"Round", "Square", "Capsule", "Flower", "Triangle", "Heart"}));
    EXPECT_EQ(rawValues<Appearance::Eyes>(), (V{"round", "sleepy", "bright"}));
    EXPECT_EQ(displayNames<Appearance::Eyes>(), (V{"Round", "Sleepy", "Bright"}));
    EXPECT_EQ(rawValues<Appearance::Accessory>(), (V{"none", "glasses", "headphones", "roundGlasses"}));
    EXPECT_EQ(displayNames<Appearance::Accessory>(), (V{"None", "Glasses", "Headphones", "Round glasses"}));
    EXPECT_EQ(rawValues<Appearance::Finish>(), (V{"matte", "soft"}));
    EXPECT_EQ(displayNames<Appearance::Finish>(), (V{"Velvet", "Soft"}));
    EXPECT_EQ(rawValues<Appearance::Decoration>(), (V{"none", "cap", "beret", "bow", "flower", "star"}));
    EXPECT_EQ(displayNames<Appearance::Decoration>(), (V{"None", "Cap", "Beret", "Bow", "Flower", "Star"}));

    EXPECT_EQ(fromRawValue<Appearance::Accessory>("roundGlasses"), Appearance::Accessory::roundGlasses);
    EXPECT_EQ(fromRawValue<Appearance::Body>("Square"), std::nullopt);
    EXPECT_EQ(fromRawValue<Appearance::Body>(" square"), std::nullopt);
    EXPECT_EQ(fromRawValue<Appearance::Finish>("Velvet"), std::nullopt);
}

TEST(AgentAppearanceTest, ColourLists) {
    const std::vector<std::string_view> colours{"cream", "ocean", "moss",    "amber", "rose", "graphite",
                                                "lavender", "coral", "sky", "mint", "lemon", "orange",
                                                "magenta", "lilac", "teal", "cocoa"};
    EXPECT_EQ(std::vector<std::string_view>(Appearance::allowedColors.begin(), Appearance::allowedColors.end()),
              colours);
    std::vector<std::string_view> withAuto{"auto"};
    withAuto.insert(withAuto.end(), colours.begin(), colours.end());
    EXPECT_EQ(std::vector<std::string_view>(Appearance::allowedAccessoryColors.begin(),
                                            Appearance::allowedAccessoryColors.end()),
              withAuto);
    EXPECT_EQ(std::vector<std::string_view>(Appearance::allowedDecorationColors.begin(),
                                            Appearance::allowedDecorationColors.end()),
              withAuto);
}

TEST(AgentAppearanceTest, DefaultIsNormalised) {
    const Appearance appearance = Appearance::defaultAppearance();
    EXPECT_EQ(appearance.body, Appearance::Body::round);
    EXPECT_EQ(appearance.color, "cream");
    EXPECT_EQ(appearance.eyes, Appearance::Eyes::round);
    EXPECT_EQ(appearance.accessory, Appearance::Accessory::none);
    EXPECT_EQ(appearance.finish, Appearance::Finish::matte);
    EXPECT_EQ(appearance.eyeScale, 1.0);
    EXPECT_EQ(appearance.eyeSpacing, 1.0);
    EXPECT_EQ(appearance.accessoryColor, "auto");
    EXPECT_TRUE(appearance.animate);
    EXPECT_EQ(appearance.decoration, Appearance::Decoration::none);
    EXPECT_EQ(appearance.decorationColor, "auto");
    EXPECT_EQ(appearance.normalized(), appearance);
}

// Colours: trimmed, lower-cased, matched; "auto" only for accessory and decoration.
TEST(AgentAppearanceTest, NormalisesColours) {
    struct Case {
        std::string given;
        std::string color;
        std::string accessoryColor;
        std::string decorationColor;
    };
    for (const Case& c : {
             Case{" Ocean\n", "ocean", "ocean", "ocean"},
             Case{"OCEAN", "ocean", "ocean", "ocean"},
             Case{"navy", "cream", "auto", "auto"},
             Case{"", "cream", "auto", "auto"},
             Case{"auto", "cream", "auto", "auto"},
             Case{" AUTO ", "cream", "auto", "auto"},
             Case{"teal", "teal", "teal", "teal"},
             Case{"gold", "cream", "auto", "auto"},
             Case{"\xC2\xA0\tRose\xE2\x80\xA8", "rose", "rose", "rose"},
             Case{"S\xE2\x84\xAAY", "sky", "sky", "sky"},  // the Kelvin sign lower-cases to k
             Case{"ro se", "cream", "auto", "auto"},
             Case{"\xE2\x80\x8Brose", "cream", "auto", "auto"},  // U+200B is not trimmed
         }) {
        SCOPED_TRACE(c.given);
        Appearance appearance;
        appearance.color = c.given;
        appearance.accessoryColor = c.given;
        appearance.decorationColor = c.given;
        const Appearance normalised = appearance.normalized();
        EXPECT_EQ(normalised.color, c.color);
        EXPECT_EQ(normalised.accessoryColor, c.accessoryColor);
        EXPECT_EQ(normalised.decorationColor, c.decorationColor);
        EXPECT_EQ(normalised.normalized(), normalised);
        EXPECT_EQ(appearance.color, c.given);  // the receiver is unchanged
    }
}

// Eye proportions: clamped, and 1.0 when not finite.
TEST(AgentAppearanceTest, ClampsEyeProportions) {
    struct Case {
        double given;
        double scale;
        double spacing;
    };
    for (const Case& c : {Case{0.5, 0.8, 0.8}, Case{2.0, 1.3, 1.25}, Case{1.3, 1.3, 1.25}, Case{0.8, 0.8, 0.8},
                          Case{1.1, 1.1, 1.1}, Case{std::nan(""), 1.0, 1.0}, Case{infinity, 1.0, 1.0},
                          Case{-infinity, 1.0, 1.0}, Case{-0.0, 0.8, 0.8}}) {
        SCOPED_TRACE(c.given);
        Appearance appearance;
        appearance.eyeScale = c.given;
        appearance.eyeSpacing = c.given;
        const Appearance normalised = appearance.normalized();
        EXPECT_EQ(normalised.eyeScale, c.scale);
        EXPECT_EQ(normalised.eyeSpacing, c.spacing);
    }
}

// Reading: whatever cannot be read takes its default; the result is normalised.
TEST(AgentAppearanceTest, ReadsTolerantly) {
    EXPECT_EQ(json::decode<Appearance>("{}"), Appearance::defaultAppearance());

    const auto mixed = json::decode<Appearance>(R"({"body":"heart","eyeScale":"1.2","animate":null})");
    Appearance expected;
    expected.body = Appearance::Body::heart;
    EXPECT_EQ(mixed, expected);

    struct Case {
        std::string text;
        Appearance expected;
    };
    const auto changed = [](auto change) {
        Appearance appearance;
        change(appearance);
        return appearance;
    };
    for (const Case& c : {
             Case{R"({"finish":"Soft"})", Appearance{}},
             Case{R"({"finish":"soft"})", changed([](Appearance& a) { a.finish = Appearance::Finish::soft; })},
             Case{R"({"finish":"velvet"})", Appearance{}},
             Case{R"({"body":"Square","eyes":" sleepy","decoration":5})", Appearance{}},
             Case{R"({"accessory":"roundGlasses"})",
                  changed([](Appearance& a) { a.accessory = Appearance::Accessory::roundGlasses; })},
             Case{R"({"eyeScale":9})", changed([](Appearance& a) { a.eyeScale = 1.3; })},
             Case{R"({"eyeSpacing":1e400})", Appearance{}},
             Case{R"({"eyeSpacing":0})", changed([](Appearance& a) { a.eyeSpacing = 0.8; })},
             Case{R"({"color":" Lilac ","accessoryColor":"pink","decorationColor":7})",
                  changed([](Appearance& a) { a.color = "lilac"; })},
             Case{R"({"animate":false,"unknown":[1]})", changed([](Appearance& a) { a.animate = false; })},
             Case{R"({"animate":0})", Appearance{}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::decode<Appearance>(c.text), c.expected);
    }
}

// Only a value that is not an object fails the reader.
TEST(AgentAppearanceTest, ReadFailsOnlyForNonObjects) {
    for (const char* text : {"[]", R"("round")", "3", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)json::decode<Appearance>(text), JSONReadError);
    }
    EXPECT_THROW((void)json::decode<Appearance>("null"), JSONReadError);
}

// Writing normalises first and always writes all eleven members; the value keeps its own.
TEST(AgentAppearanceTest, WritesNormalised) {
    Appearance appearance;
    appearance.color = "Rose ";
    appearance.eyeSpacing = 2;
    appearance.eyeScale = std::nan("");
    appearance.accessory = Appearance::Accessory::headphones;
    EXPECT_EQ(json::encode(appearance),
              R"({"body":"round","color":"rose","eyes":"round","accessory":"headphones","finish":"matte",)"
              R"("eyeScale":1,"eyeSpacing":1.25,"accessoryColor":"auto","animate":true,"decoration":"none",)"
              R"("decorationColor":"auto"})");
    EXPECT_EQ(appearance.color, "Rose ");
    EXPECT_EQ(appearance.eyeSpacing, 2);
    const JSONValue value = json::json(appearance);
    EXPECT_EQ(value.object()->size(), 11u);
    EXPECT_EQ(value, JSONValue::parse(json::encode(appearance)));
    EXPECT_EQ(json::decode<Appearance>(json::encode(appearance)), appearance.normalized());
}

// Equality compares the members as they are.
TEST(AgentAppearanceTest, EqualityIsNotNormalised) {
    Appearance rose;
    rose.color = "rose";
    Appearance capitalRose;
    capitalRose.color = "Rose";
    EXPECT_NE(rose, capitalRose);
    EXPECT_EQ(rose.normalized(), capitalRose.normalized());

    Appearance notANumber;
    notANumber.eyeScale = std::nan("");
    EXPECT_NE(notANumber, notANumber);
}

}  // namespace
}  // namespace kelo
