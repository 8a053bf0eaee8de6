/*
 * Pins down what the body reader accepts and refuses: one nested document is checked for resolved
 * names and text, then a list of broken, forbidden or oversized bodies must each yield nothing.
 */
#include "web/dav_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace varuzozor::web::davxml {
namespace {

TEST(DavXml, ResolvesNamespacesPerScope) {
  auto root = Parse(
      "<?xml version=\"1.0\"?><!-- c --><D:propfind xmlns:D=\"DAV:\"><D:prop xmlns=\"urn:z\">"
      "<colour/><D:getetag/><x:size xmlns:x=\"urn:x\">a &amp; &#x42;</x:size></D:prop>"
      "</D:propfind>");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Is("DAV:", "propfind"));
  const Element* prop = root->Child("DAV:", "prop");
  ASSERT_TRUE(prop);
  ASSERT_EQ(prop->children.size(), 3u);
  // Without a prefix the name takes the default namespace declared on the parent, while D still
  // resolves through the outer element.
  EXPECT_TRUE(prop->children[0].Is("urn:z", "colour"));
  EXPECT_TRUE(prop->children[1].Is("DAV:", "getetag"));
  EXPECT_TRUE(prop->children[2].Is("urn:x", "size"));
  EXPECT_EQ(prop->children[2].text, "a & B");
}

TEST(DavXml, RefusesWhatIsNotPlainWellFormedXml) {
  std::string deep;
  // With a limit of 32 this nests 34 elements.
  for (int i = 0; i <= kMaxDepth + 1; ++i) deep += "<a>";
  for (int i = 0; i <= kMaxDepth + 1; ++i) deep += "</a>";
  std::string many = "<a>";
  // The outer element brings the count to 4097, one past the limit.
  for (int i = 0; i < kMaxElements; ++i) many += "<b/>";
  many += "</a>";
  for (const std::string& bad : {
           std::string("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"),
           std::string("<a>&e;</a>"),
           std::string("<a><b></a></b>"),
           std::string("<a>"),
           std::string("<p:a/>"),  // an undeclared prefix
           std::string("<a/><b/>"),
           std::string("<a>&#0;</a>"),
           deep,
           many,
       }) {
    EXPECT_FALSE(Parse(bad)) << bad.substr(0, 60);
  }
}

}  // namespace
}  // namespace varuzozor::web::davxml
