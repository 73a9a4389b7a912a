#include "InputMethod/ImeTextInserter.hpp"

namespace murvel::InputMethod {

bool ImeTextInserter::commit(std::string_view text) {
    // Nothing to commit into: no field, a secret field, or no engine object.
    if (!session_.field().hasField() || session_.field().isSecure() || !session_.engine().attached()) return false;
    session_.engine().hidePreedit();
    session_.noteCommit();
    session_.engine().commit(text);
    return true;
}

bool ImeTextInserter::insert(std::string_view text, const AppPolicy& policy) {
    if (text.empty()) return false;
    switch (policy.insertion) {
        case AppPolicy::InsertionStrategy::accessibility:
            session_.engine().hidePreedit();
            return accessibility_ && accessibility_->insert(text, policy);
        case AppPolicy::InsertionStrategy::pasteboard:
            session_.engine().hidePreedit();
            return pasteboard_ && pasteboard_->insert(text, policy);
        case AppPolicy::InsertionStrategy::synthesizedKeys:
            return commit(text);
        case AppPolicy::InsertionStrategy::auto_:
            if (commit(text)) return true;
            session_.engine().hidePreedit();
            return pasteboard_ && pasteboard_->insert(text, policy);
    }
    return false;
}

}  // namespace murvel::InputMethod
