// SPDX-License-Identifier: GPL-2.0-or-later
// The metadata reader's refusals: a document type or entity, nesting, counts
// and sizes past their bounds, checksums that are no SHA-256; and the JCat
// check of a metadata file.
#include <gtest/gtest.h>

#include <string>

#include "lib/cabinet/metadata.h"

namespace {

const std::string kRelease =
    "<release version=\"190218_01_02_04\" timestamp=\"1\"><location>a.cab</location>"
    "<checksum type=\"sha256\" filename=\"a.cab\" target=\"container\">" + std::string(64, 'a') +
    "</checksum></release>";

std::string component(const std::string& releases = kRelease) {
    return "<component type=\"firmware\"><id>x</id><provides><firmware type=\"flashed\">"
           "86a9d2b9-b342-5c34-b278-ff7ee4029e96</firmware></provides><releases>" + releases +
           "</releases></component>";
}

std::string doc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<components version=\"0.9\">" + body + "</components>"; }

TEST(Metadata, Refusals) {
    std::string many, deep = "<x>", deep_end = "</x>";
    for (size_t i = 0; i <= cab::METADATA_COMPONENTS_MAX; ++i) many += "<component type=\"firmware\"/>";
    for (int i = 0; i < cab::METADATA_DEPTH_MAX; ++i) {
        deep = "<x>" + deep;
        deep_end += "</x>";
    }
    std::string releases;
    for (size_t i = 0; i <= cab::METADATA_RELEASES_MAX; ++i) releases += kRelease;
    const struct {
        const char* what;
        std::string xml;
        const char* error;
    } cases[] = {
        {"doctype", "<?xml version=\"1.0\"?>\n<!DOCTYPE components [<!ENTITY a \"aaaa\">]>\n<components>&a;</components>",
         "document type declaration"},
        {"entity alone", doc("<!ENTITY a \"b\">"), "entity declaration"},
        {"not XML", "<components", "not XML"},
        {"other root", "<component type=\"firmware\"/>", "no <components>"},
        {"too many components", doc(many), "more than 4096 components"},
        {"too deep", doc(deep + deep_end), "deeper than"},
        {"too many releases", doc(component(releases)), "more than 256 releases"},
        {"bad checksum", doc(component("<release version=\"1\"><checksum type=\"sha256\" target=\"container\">xyz"
                                       "</checksum></release>")),
         "no SHA-256"},
        {"no version", doc(component("<release/>")), "without a version"},
        {"unknown requirement", doc("<component type=\"firmware\"><requires><kernel/></requires></component>"),
         "requires <kernel>"},
        {"too large", std::string(cab::METADATA_XML_MAX + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        cab::Metadata m;
        std::string error;
        EXPECT_FALSE(cab::metadata_parse(c.xml, m, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    cab::Metadata m;
    std::string error;
    ASSERT_TRUE(cab::metadata_parse(doc(component()), m, error)) << error;
    ASSERT_EQ(m.components.size(), 1u);
    EXPECT_EQ(m.components[0].releases[0].container_sha256, std::string(64, 'a'));
}

TEST(Metadata, JcatOfAFile) {
    const std::string text = "the metadata";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::vector<uint8_t> jcat;
    std::string error, signer;
    ASSERT_TRUE(cab::jcat_for_file("firmware.xml.gz", bytes, std::nullopt, jcat, error)) << error;
    EXPECT_TRUE(cab::jcat_check_file(jcat, "firmware.xml.gz", bytes, "", signer, error)) << error;
    const std::string other = "other metadata";
    EXPECT_FALSE(cab::jcat_check_file(jcat, "firmware.xml.gz",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()),
                                      "", signer, error));
    EXPECT_NE(error.find("is not that file's"), std::string::npos) << error;
    EXPECT_FALSE(cab::jcat_check_file(jcat, "other.xml.gz", bytes, "", signer, error));
    EXPECT_NE(error.find("gives no SHA-256 of other.xml.gz"), std::string::npos) << error;
}

}  // namespace
