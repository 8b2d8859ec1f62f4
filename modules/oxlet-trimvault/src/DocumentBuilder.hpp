#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

// Building a document from a parser's events, the nodes with their marks,
// as YAML::Load does; apart from the parse, so that the caller can go on
// reading the same parser after the first document.
namespace oxlet::trimvault {

// Builds the nodes of one document; root() is the document once its events
// have been handled, the same graph and marks as YAML::Load's (aliases
// share their anchor's node). A scalar's text can be changed before it is
// stored (a subclass overrides scalar_text).
class DocumentBuilder : public YAML::EventHandler {
public:
    DocumentBuilder();

    // The document; a handle without a node (as YAML::Load gives) when no
    // document was handled.
    YAML::Node root() const;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override;
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override;
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override;
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override;
    void OnSequenceEnd() override;
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override;
    void OnMapEnd() override;

protected:
    // The text stored for the scalar at `mark` that the parser read as
    // `value`; throws to end the parse.
    virtual std::string scalar_text(const YAML::Mark& mark, const std::string& tag,
                                    const std::string& value) {
        (void)mark;
        (void)tag;
        return value;
    }

private:
    struct Open {
        YAML::detail::node* node;
        YAML::detail::node* key = nullptr;  // of a mapping, until its value is complete
    };

    YAML::detail::node& begin(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor);
    // Places a node whose events have all been handled in the open
    // collection, or makes it the root.
    void complete(YAML::detail::node& node);
    void end_collection();

    YAML::detail::shared_memory_holder memory_;
    YAML::detail::node* root_ = nullptr;
    std::vector<Open> open_;
    std::vector<YAML::detail::node*> anchored_;  // by anchor, from 1
};

}  // namespace oxlet::trimvault
