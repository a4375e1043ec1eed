/*
 * Checks the two doubly linked lists, one owning copies of texts and one holding plain pointers.
 * The contents are read from both ends, because a wrong prev link or tail pointer would not show
 * in a forward walk. The string list is tested for deep copies and self-assignment, the pointer
 * list for unlinking at each position and for leaving the pointed-to data alone.
 */
#include "syslib/KivPtrList.h"
#include "syslib/KivStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KivSystemLib::CKivPtrList;
using KivSystemLib::CKivStringList;

namespace {

std::vector<std::string> Forward(const CKivStringList& l) {
    std::vector<std::string> out;
    for (auto* n = l.GetHead(); n; n = n->next) out.push_back(n->text.GetText());
    return out;
}

std::vector<std::string> Backward(const CKivStringList& l) {
    std::vector<std::string> out;
    // Inserting at the front undoes the reversed walk, so the result can be compared with the same
    // expected vector as Forward.
    for (auto* n = l.GetTail(); n; n = n->prev) out.insert(out.begin(), n->text.GetText());
    return out;
}

TEST(KivStringList, AddCopyAndRemoveAll) {
    CKivStringList a;
    EXPECT_EQ(a.GetHead(), nullptr);
    EXPECT_EQ(a.GetCount(), 0u);
    auto* first = a.AddTail("one");
    // A null text is stored as an empty entry and still counts as a node.
    a.AddTail(nullptr);
    a.AddTail("three");
    EXPECT_EQ(a.GetHead(), first);
    EXPECT_EQ(a.GetCount(), 3u);
    const std::vector<std::string> want{"one", "", "three"};
    EXPECT_EQ(Forward(a), want);
    EXPECT_EQ(Backward(a), want);

    CKivStringList b;
    b.AddTail("old");
    // Assignment replaces the old content, so "old" must be gone afterwards.
    b = a;
    EXPECT_EQ(Forward(b), want);
    EXPECT_EQ(Backward(b), want);
    EXPECT_EQ(b.GetCount(), 3u);
    // Deep copies: changing one list leaves the other alone.
    a.GetHead()->text = "changed";
    EXPECT_EQ(Forward(b), want);

    const CKivStringList& alias = b;
    // Source and target are the same list here. Clearing the target before copying would lose
    // every entry.
    b = alias;
    EXPECT_EQ(Forward(b), want);
    b.Copy(alias);
    EXPECT_EQ(Forward(b), want);
    CKivStringList c(b);
    EXPECT_EQ(Forward(c), want);

    b.RemoveAll();
    EXPECT_EQ(b.GetHead(), nullptr);
    EXPECT_EQ(b.GetTail(), nullptr);
    EXPECT_EQ(b.GetCount(), 0u);
    // Adding after RemoveAll shows that head and tail were both reset; a stale tail would link the
    // new node to freed memory.
    b.AddTail("again");
    EXPECT_EQ(Forward(b), std::vector<std::string>{"again"});
}

TEST(KivPtrList, RemoveAtKeepsTheLinksRight) {
    int values[4] = {0, 1, 2, 3};
    struct Case {
        int removeIndex;
        std::vector<int> left;
    } cases[] = {{0, {1, 2, 3}}, {1, {0, 2, 3}}, {3, {0, 1, 2}}};
    for (const Case& c : cases) {
        CKivPtrList l;
        std::vector<CKivPtrList::Node*> nodes;
        for (int& v : values) nodes.push_back(l.AddTail(&v));
        l.RemoveAt(nodes[c.removeIndex]);
        EXPECT_EQ(l.GetCount(), 3u);
        std::vector<int> fwd, bwd;
        for (auto* n = l.GetHead(); n; n = n->next) fwd.push_back(*static_cast<int*>(n->data));
        for (auto* n = l.GetTail(); n; n = n->prev) bwd.insert(bwd.begin(), *static_cast<int*>(n->data));
        EXPECT_EQ(fwd, c.left) << c.removeIndex;
        EXPECT_EQ(bwd, c.left) << c.removeIndex;
    }

    CKivPtrList one;
    // Removing the only node has to clear both head and tail.
    one.RemoveAt(one.AddTail(&values[0]));
    EXPECT_EQ(one.GetHead(), nullptr);
    EXPECT_EQ(one.GetTail(), nullptr);
    EXPECT_EQ(one.GetCount(), 0u);
    // Null is accepted and changes nothing.
    one.RemoveAt(nullptr);
    EXPECT_EQ(one.GetCount(), 0u);
}

TEST(KivPtrList, RemoveHeadGivesThePointersInOrder) {
    int a = 1, b = 2;
    CKivPtrList l;
    EXPECT_EQ(l.RemoveHead(), nullptr);
    l.AddTail(&a);
    l.AddTail(nullptr);
    l.AddTail(&b);
    EXPECT_EQ(l.RemoveHead(), &a);
    // This null is the stored entry, while the one above came from an empty list. The return value
    // alone cannot tell them apart, so a caller that stores nulls has to look at the count.
    EXPECT_EQ(l.RemoveHead(), nullptr);
    EXPECT_EQ(l.GetCount(), 1u);
    EXPECT_EQ(l.RemoveHead(), &b);
    EXPECT_EQ(l.GetCount(), 0u);
    EXPECT_EQ(l.GetTail(), nullptr);
    // RemoveAll frees only nodes: the pointed-to data stays usable.
    l.AddTail(&a);
    l.RemoveAll();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(l.GetCount(), 0u);
}

} // namespace
