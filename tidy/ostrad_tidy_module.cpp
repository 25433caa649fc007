// clang-tidy checks of this tree's own, loaded into clang-tidy 19 as a plugin
// (`clang-tidy --load=libostrad_tidy.so`; scripts/check-lifetimes.sh builds and runs it).
//
// ostrad-coawait-temporary
//   A temporary with a non-trivial destructor inside a `co_await` expression, other than the
//   awaited object itself: `co_await f(std::string(x))`, `co_await g(Args{std::move(t)})`,
//   `co_await (a() && b())`. g++ 12 destroys such a temporary twice; whatever the compiler, the
//   tree keeps them out: name the value in a statement of its own, then await.
//
// ostrad-awaitable-reference-temporary
//   A call that returns an awaitable, given a temporary for one of its reference parameters, whose
//   awaitable is not awaited within the same full expression: `auto a = f(std::string(x));
//   co_await std::move(a);`, `co_spawn(ex, f(path / "x"), detached)` or a coroutine lambda called
//   on its closure and handed to spawn_task. The coroutine keeps the
//   reference and first runs after the temporary has gone.
#include "clang-tidy/ClangTidyCheck.h"
#include "clang-tidy/ClangTidyModule.h"
#include "clang-tidy/ClangTidyModuleRegistry.h"

#include "clang/AST/ASTContext.h"
#include "clang/AST/ExprCXX.h"
#include "clang/AST/ParentMapContext.h"
#include "clang/ASTMatchers/ASTMatchFinder.h"
#include "clang/ASTMatchers/ASTMatchers.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallVector.h"

#include <string>

using namespace clang;
using namespace clang::ast_matchers;

namespace ostrad_tidy {
namespace {

// The expression under implicit conversions, parentheses and the awaited object's own temporary.
const Expr* strip_awaited(const Expr* e) {
    for (;;) {
        e = e->IgnoreParenImpCasts();
        if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(e)) {
            e = m->getSubExpr();
        } else if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(e)) {
            e = b->getSubExpr();
        } else if (const auto* w = dyn_cast<ExprWithCleanups>(e)) {
            e = w->getSubExpr();
        } else {
            return e;
        }
    }
}

// Every temporary with a destructor that `s` creates in the enclosing function's frame: the walk
// enters neither the bodies of lambdas (only their captures' initialisers) nor other co_await
// expressions (they are checked on their own).
void collect_temporaries(const Stmt* s, llvm::SmallVectorImpl<const CXXBindTemporaryExpr*>& out) {
    if (s == nullptr) return;
    if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(s)) out.push_back(b);
    if (const auto* lambda = dyn_cast<LambdaExpr>(s)) {
        for (const Expr* init : lambda->capture_inits()) collect_temporaries(init, out);
        return;
    }
    if (isa<CoawaitExpr>(s) || isa<DependentCoawaitExpr>(s) || isa<CoyieldExpr>(s)) return;
    if (const auto* d = dyn_cast<CXXDefaultArgExpr>(s)) {
        collect_temporaries(d->getExpr(), out);
        return;
    }
    if (const auto* d = dyn_cast<CXXDefaultInitExpr>(s)) {
        collect_temporaries(d->getExpr(), out);
        return;
    }
    for (const Stmt* child : s->children()) collect_temporaries(child, out);
}

// Whether the temporary is built member by member: an aggregate's braced or parenthesised
// initialiser, or a lambda's closure. g++ 12 destroys such a temporary twice when its full
// expression holds a co_await, wherever in that expression it stands.
bool built_member_by_member(const CXXBindTemporaryExpr* t) {
    const Expr* e = t->getSubExpr();
    for (;;) {
        e = e->IgnoreParens();
        if (const auto* c = dyn_cast<CastExpr>(e)) {
            e = c->getSubExpr();
        } else {
            break;
        }
    }
    return isa<InitListExpr>(e) || isa<CXXParenListInitExpr>(e) || isa<LambdaExpr>(e);
}

// The full expression around `e`: the outermost expression above it before a statement that is
// not an expression, a declaration or a lambda.
const Expr* full_expression(const Expr* e, ASTContext& context) {
    const Expr* top = e;
    DynTypedNode node = DynTypedNode::create(*e);
    for (;;) {
        DynTypedNodeList parents = context.getParents(node);
        if (parents.empty()) return top;
        const auto* stmt = parents[0].get<Stmt>();
        if (stmt == nullptr || !isa<Expr>(stmt) || isa<LambdaExpr>(stmt)) return top;
        top = cast<Expr>(stmt);
        node = parents[0];
    }
}

class CoawaitTemporaryCheck : public tidy::ClangTidyCheck {
public:
    using ClangTidyCheck::ClangTidyCheck;

    bool isLanguageVersionSupported(const LangOptions& opts) const override { return opts.CPlusPlus20; }

    void registerMatchers(MatchFinder* finder) override {
        finder->addMatcher(coawaitExpr(unless(isExpansionInSystemHeader())).bind("await"), this);
    }

    void onStartOfTranslationUnit() override { reported_.clear(); }

    void check(const MatchFinder::MatchResult& result) override {
        const auto* await = result.Nodes.getNodeAs<CoawaitExpr>("await");
        if (await == nullptr || await->isImplicit()) return;
        const Expr* operand = await->getOperand();
        if (operand == nullptr) return;

        // Inside the co_await: every temporary with a destructor but the awaited object.
        llvm::SmallVector<const CXXBindTemporaryExpr*, 4> inside;
        const Expr* awaited = strip_awaited(operand);
        for (const Stmt* child : awaited->children()) collect_temporaries(child, inside);
        for (const CXXBindTemporaryExpr* t : inside) {
            if (!reported_.insert(t).second) continue;
            diag(t->getBeginLoc(),
                 "temporary of type %0 inside a co_await expression; name it in a statement of its "
                 "own and await after it")
                << t->getType() << t->getSourceRange();
        }

        // Elsewhere in the statement: the temporaries built member by member.
        llvm::SmallVector<const CXXBindTemporaryExpr*, 4> around;
        collect_temporaries(full_expression(await, *result.Context), around);
        for (const CXXBindTemporaryExpr* t : around) {
            if (!built_member_by_member(t) || !reported_.insert(t).second) continue;
            diag(t->getBeginLoc(),
                 "temporary of type %0, built member by member, in a full expression with a "
                 "co_await; name it in a statement of its own")
                << t->getType() << t->getSourceRange();
        }
    }

private:
    llvm::DenseSet<const CXXBindTemporaryExpr*> reported_;
};

// The expression under parentheses and implicit casts, but not under a materialised temporary
// (which Expr::IgnoreParenImpCasts also skips).
const Expr* strip_casts(const Expr* e) {
    for (;;) {
        if (const auto* p = dyn_cast<ParenExpr>(e)) {
            e = p->getSubExpr();
        } else if (const auto* c = dyn_cast<ImplicitCastExpr>(e)) {
            e = c->getSubExpr();
        } else {
            return e;
        }
    }
}

bool is_awaitable_type(QualType type) {
    const auto* record = type.getCanonicalType()->getAsCXXRecordDecl();
    if (record == nullptr) return false;
    const auto* spec = dyn_cast<ClassTemplateSpecializationDecl>(record);
    if (spec == nullptr) return false;
    return spec->getSpecializedTemplate()->getQualifiedNameAsString() == "boost::asio::awaitable";
}

// The functions that start an awaitable to run on its own, past their caller's statement.
bool is_spawn(const FunctionDecl* f) {
    if (f == nullptr) return false;
    const std::string name = f->getQualifiedNameAsString();
    return name == "boost::asio::co_spawn" || name == "ostrad::spawn_task";
}

// Whether the awaitable that `e` yields is run before the temporaries of its full expression go.
// It is when a co_await lies above it, or when a call that does not hand back an awaitable takes
// it (a runner that completes it there and then). It is not when it is stored, returned or
// spawned: a variable, a return statement or a member holds it, or co_spawn or spawn_task starts
// it on its own.
bool run_within_full_expression(const Expr* e, ASTContext& context) {
    DynTypedNode node = DynTypedNode::create(*e);
    for (;;) {
        DynTypedNodeList parents = context.getParents(node);
        if (parents.empty()) return false;
        const DynTypedNode& parent = parents[0];
        if (parent.get<CoawaitExpr>() != nullptr) return true;
        const auto* stmt = parent.get<Stmt>();
        if (stmt == nullptr || !isa<Expr>(stmt) || isa<LambdaExpr>(stmt)) return false;
        if (const auto* call = dyn_cast<CallExpr>(stmt)) {
            if (is_spawn(call->getDirectCallee())) {
                if (!is_awaitable_type(call->getType())) return false;
            } else if (!is_awaitable_type(call->getType())) {
                return true;
            }
        } else if (const auto* construct = dyn_cast<CXXConstructExpr>(stmt)) {
            // A copy or move of the awaitable itself passes it on; any other object now holds it.
            if (!is_awaitable_type(construct->getType())) return false;
        } else if (const auto* op = dyn_cast<BinaryOperator>(stmt); op && op->isAssignmentOp()) {
            return false;
        }
        node = parent;
    }
}

// Whether `f` is known to keep no reference beyond the call: it is defined here and is not a
// coroutine (std::visit, async_initiate and the like call through and return).
bool returns_before_keeping(const FunctionDecl* f) {
    const FunctionDecl* def = nullptr;
    if (!f->hasBody(def) || def == nullptr) return false;
    return !isa<CoroutineBodyStmt>(def->getBody());
}

bool is_temporary(const Expr* e) {
    e = strip_casts(e);
    if (const auto* d = dyn_cast<CXXDefaultArgExpr>(e)) e = strip_casts(d->getExpr());
    return isa<MaterializeTemporaryExpr>(e);
}

class AwaitableReferenceTemporaryCheck : public tidy::ClangTidyCheck {
public:
    using ClangTidyCheck::ClangTidyCheck;

    bool isLanguageVersionSupported(const LangOptions& opts) const override { return opts.CPlusPlus20; }

    void registerMatchers(MatchFinder* finder) override {
        finder->addMatcher(callExpr(unless(isExpansionInSystemHeader())).bind("call"), this);
    }

    void check(const MatchFinder::MatchResult& result) override {
        const auto* call = result.Nodes.getNodeAs<CallExpr>("call");
        if (call == nullptr || !is_awaitable_type(call->getType())) return;
        const FunctionDecl* callee = call->getDirectCallee();
        if (callee == nullptr || returns_before_keeping(callee)) return;

        // The object a member coroutine runs on (a lambda's closure among them) is held by
        // reference as well.
        const Expr* object = nullptr;
        unsigned first_arg = 0;
        if (const auto* member = dyn_cast<CXXMemberCallExpr>(call)) {
            object = member->getImplicitObjectArgument();
        } else if (const auto* op = dyn_cast<CXXOperatorCallExpr>(call); op && isa<CXXMethodDecl>(callee)) {
            object = op->getArg(0);
            first_arg = 1;
        }
        const Expr* temporary = nullptr;
        std::string what;
        // A lambda without captures reads nothing through its closure.
        const CXXRecordDecl* object_class = object != nullptr ? object->getType()->getAsCXXRecordDecl() : nullptr;
        const bool stateless_lambda = object_class != nullptr && object_class->isLambda() && object_class->field_empty();
        if (object != nullptr && !stateless_lambda && !cast<CXXMethodDecl>(callee)->isStatic() &&
            is_temporary(object)) {
            temporary = object;
            what = "the object";
        }
        for (unsigned i = first_arg; i < call->getNumArgs() && temporary == nullptr; ++i) {
            const unsigned p = i - first_arg;
            if (p >= callee->getNumParams()) break;
            if (!callee->getParamDecl(p)->getType()->isReferenceType()) continue;
            if (!is_temporary(call->getArg(i))) continue;
            temporary = call->getArg(i);
            what = "reference parameter '" + callee->getParamDecl(p)->getNameAsString() + "'";
        }
        if (temporary == nullptr || run_within_full_expression(call, *result.Context)) return;
        diag(temporary->getBeginLoc(),
             "temporary bound to %0 of %1, whose awaitable outlives it; name the value so that it "
             "lives until the awaitable has run")
            << what << callee << temporary->getSourceRange();
    }
};

class OstradModule : public tidy::ClangTidyModule {
public:
    void addCheckFactories(tidy::ClangTidyCheckFactories& factories) override {
        factories.registerCheck<CoawaitTemporaryCheck>("ostrad-coawait-temporary");
        factories.registerCheck<AwaitableReferenceTemporaryCheck>("ostrad-awaitable-reference-temporary");
    }
};

}  // namespace
}  // namespace ostrad_tidy

static tidy::ClangTidyModuleRegistry::Add<ostrad_tidy::OstradModule> ostrad_module("ostrad-module",
                                                                                    "ostrad's own checks");
