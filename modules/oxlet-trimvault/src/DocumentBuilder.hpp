#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "DuplicateKeys.hpp"
#include "NodeWalk.hpp"

// Building a document from a parser's events, the nodes with their marks,
// as YAML::Load does; apart from the parse, so that the caller can go on
// reading the same parser after the first document.
namespace oxlet::trimvault {

// Builds the nodes of one document; root() is the document once its events
// have been handled, the same graph and marks as YAML::Load's (aliases
// share their anchor's node). A scalar's text can be changed before it is
// stored (a subclass overrides scalar_text). It sees every alias, so it
// tells which nodes are shared, and, when asked to, it finds a key given
// twice in a mapping as the keys arrive: no pass over the document after.
class DocumentBuilder : public YAML::EventHandler {
public:
    explicit DocumentBuilder(bool find_repeated_keys = false);

    // The document; a handle without a node (as YAML::Load gives) when no
    // document was handled.
    YAML::Node root() const;
    // The References of the document: empty when the text has no alias.
    References references() const;
    // The first key found twice in a mapping (the mapping that ended first),
    // when asked for.
    const std::optional<DuplicateKey>& repeated_key() const { return repeated_key_; }
    // The mark of the last node or alias handled.
    const YAML::Mark& last_mark() const { return last_mark_; }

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
    // Counts an event; throws TooLargeDocument past kMaxEvents.
    void count_event();
    // Places a node whose events have all been handled in the open
    // collection, or makes it the root.
    void complete(YAML::detail::node& node);
    void end_collection();

    YAML::detail::shared_memory_holder memory_;
    YAML::detail::node* root_ = nullptr;
    std::vector<Open> open_;
    std::vector<YAML::detail::node*> anchored_;  // by anchor, from 1
    std::vector<int> aliases_;                   // of each anchor
    bool find_repeated_keys_;
    OpenMappingKeys keys_;
    std::optional<DuplicateKey> repeated_key_;
    std::size_t events_ = 0;
    YAML::Mark last_mark_;
};

}  // namespace oxlet::trimvault
