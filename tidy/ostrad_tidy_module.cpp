// clang-tidy checks of this tree's own, loaded into clang-tidy 19 as a plugin
// (`clang-tidy --load=libostrad_lifetimes.so`) or run inside the compile by the same library
// loaded into clang 19 (`-fplugin=`, tidy/lifetimes_plugin.cpp).
//
// ostrad-coawait-temporary
//   A temporary with a non-trivial destructor inside a `co_await` expression, other than the
//   awaited object itself: `co_await f(std::string(x))`, `co_await g(Args{std::move(t)})`,
//   `co_await (a() && b())`; and anywhere in a full expression with a `co_await`, a temporary
//   built member by member (an aggregate, a closure) or in a branch of a conditional operator
//   (`h(c ? std::string("x") : s, co_await g())`). g++ 12 destroys such temporaries twice;
//   whatever the compiler, the tree keeps them out: name the value in a statement of its own,
//   then await.
//
// ostrad-awaitable-reference-temporary
//   A call that returns an awaitable, given a temporary for one of its reference parameters (or
//   a string_view or span of a temporary for a view parameter), whose awaitable is not awaited
//   within the same full expression: `auto a = f(std::string(x)); co_await std::move(a);`,
//   `co_spawn(ex, f(path / "x"), detached)`, `ops.push_back(f(std::string(x)))`, or a coroutine
//   lambda called on its closure and handed to spawn_task. The coroutine keeps the reference and
//   first runs after the temporary has gone. A function of the tree's own that is not a coroutine
//   but hands the reference on to one counts as one.
#include "ostrad_checks.hpp"

#include "clang-tidy/ClangTidyCheck.h"
#include "clang-tidy/ClangTidyModule.h"
#include "clang-tidy/ClangTidyModuleRegistry.h"

#include "clang/AST/ASTContext.h"
#include "clang/AST/ExprCXX.h"
#include "clang/AST/ParentMapContext.h"
#include "clang/ASTMatchers/ASTMatchFinder.h"
#include "clang/ASTMatchers/ASTMatchers.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/STLExtras.h"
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

// A temporary with a destructor that a full expression creates, and the conditional operator
// (`?:`) in one of whose branches it lies, if any: such a temporary is destroyed only when its
// branch ran.
struct Temporary {
    const CXXBindTemporaryExpr* bind;
    const Expr* conditional;
};

// Every temporary with a destructor that `s` creates in the enclosing function's frame: the walk
// enters neither the bodies of lambdas (only their captures' initialisers) nor other co_await
// expressions (they are checked on their own).
void collect_temporaries(const Stmt* s, llvm::SmallVectorImpl<Temporary>& out, const Expr* conditional = nullptr) {
    if (s == nullptr) return;
    if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(s)) out.push_back({b, conditional});
    if (const auto* lambda = dyn_cast<LambdaExpr>(s)) {
        for (const Expr* init : lambda->capture_inits()) collect_temporaries(init, out, conditional);
        return;
    }
    if (isa<CoawaitExpr>(s) || isa<DependentCoawaitExpr>(s) || isa<CoyieldExpr>(s)) return;
    if (const auto* d = dyn_cast<CXXDefaultArgExpr>(s)) {
        collect_temporaries(d->getExpr(), out, conditional);
        return;
    }
    if (const auto* d = dyn_cast<CXXDefaultInitExpr>(s)) {
        collect_temporaries(d->getExpr(), out, conditional);
        return;
    }
    if (const auto* c = dyn_cast<ConditionalOperator>(s)) {
        collect_temporaries(c->getCond(), out, conditional);
        collect_temporaries(c->getTrueExpr(), out, c);
        collect_temporaries(c->getFalseExpr(), out, c);
        return;
    }
    if (const auto* c = dyn_cast<BinaryConditionalOperator>(s)) {
        // `a ?: b`: `a` is evaluated whatever the outcome, `b` only when `a` is false.
        collect_temporaries(c->getCommon(), out, conditional);
        collect_temporaries(c->getFalseExpr(), out, c);
        return;
    }
    for (const Stmt* child : s->children()) collect_temporaries(child, out, conditional);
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

    void onStartOfTranslationUnit() override {
        reported_.clear();
        reported_conditionals_.clear();
    }

    void check(const MatchFinder::MatchResult& result) override {
        const auto* await = result.Nodes.getNodeAs<CoawaitExpr>("await");
        if (await == nullptr || await->isImplicit()) return;
        const Expr* operand = await->getOperand();
        if (operand == nullptr) return;

        // Inside the co_await: every temporary with a destructor but the awaited object.
        llvm::SmallVector<Temporary, 4> inside;
        const Expr* awaited = strip_awaited(operand);
        for (const Stmt* child : awaited->children()) collect_temporaries(child, inside);
        for (const Temporary& t : inside) {
            if (!reported_.insert(t.bind).second) continue;
            diag(t.bind->getBeginLoc(),
                 "temporary of type %0 inside a co_await expression; name it in a statement of its "
                 "own and await after it")
                << t.bind->getType() << t.bind->getSourceRange();
        }

        // Elsewhere in the statement: the temporaries built member by member, and those in a branch
        // of a conditional operator (g++ 12 destroys them twice whichever branch runs, whether the
        // conditional comes before the co_await or after it). One finding per conditional.
        llvm::SmallVector<Temporary, 4> around;
        collect_temporaries(full_expression(await, *result.Context), around);
        for (const Temporary& t : around) {
            if (!built_member_by_member(t.bind) || !reported_.insert(t.bind).second) continue;
            diag(t.bind->getBeginLoc(),
                 "temporary of type %0, built member by member, in a full expression with a "
                 "co_await; name it in a statement of its own")
                << t.bind->getType() << t.bind->getSourceRange();
        }
        for (const Temporary& t : around) {
            if (t.conditional == nullptr || !reported_.insert(t.bind).second) continue;
            if (!reported_conditionals_.insert(t.conditional).second) continue;
            diag(t.conditional->getBeginLoc(),
                 "conditional expression with a temporary of type %0 in a branch, in a full "
                 "expression with a co_await; name its value in a statement of its own")
                << t.bind->getType() << t.conditional->getSourceRange();
        }
    }

private:
    llvm::DenseSet<const CXXBindTemporaryExpr*> reported_;
    llvm::DenseSet<const Expr*> reported_conditionals_;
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

// The specialisation of a class template that a type (or the type it refers to) is, if any.
const ClassTemplateSpecializationDecl* specialization(QualType type) {
    return dyn_cast_or_null<ClassTemplateSpecializationDecl>(
        type.getNonReferenceType().getCanonicalType()->getAsCXXRecordDecl());
}

// The template a class type specialises, by its qualified name ("" for any other type).
std::string template_name(QualType type) {
    const auto* spec = specialization(type);
    if (spec == nullptr) return {};
    return spec->getSpecializedTemplate()->getQualifiedNameAsString();
}

bool is_awaitable_type(QualType type) { return template_name(type) == "boost::asio::awaitable"; }

// A view of memory that it does not own: copied, it still points at the same characters.
bool is_view_type(QualType type) {
    const std::string name = template_name(type);
    return name == "std::basic_string_view" || name == "std::span" || name == "boost::core::basic_string_view" ||
           name == "boost::basic_string_view";
}

// Whether a class type holds an awaitable among its template arguments (std::tuple, std::optional,
// std::pair of them): what such an object is built from is kept in it.
bool holds_awaitable(QualType type, int depth = 0) {
    const auto* spec = specialization(type);
    if (spec == nullptr || depth > 3) return false;
    const auto holds = [depth](const TemplateArgument& arg) {
        return arg.getKind() == TemplateArgument::Type &&
               (is_awaitable_type(arg.getAsType()) || holds_awaitable(arg.getAsType(), depth + 1));
    };
    for (const TemplateArgument& arg : spec->getTemplateArgs().asArray()) {
        if (holds(arg)) return true;
        if (arg.getKind() == TemplateArgument::Pack && llvm::any_of(arg.pack_elements(), holds)) return true;
    }
    return false;
}

// The object that a call to a member function runs on (null for any other call, one to a static
// member among them), and the index of the call's first argument that binds a parameter: 1 when
// the call is an operator's and its object the first argument.
struct CallObject {
    const Expr* object = nullptr;
    unsigned first_arg = 0;
};

CallObject call_object(const CallExpr* call) {
    if (const auto* member = dyn_cast<CXXMemberCallExpr>(call)) return {member->getImplicitObjectArgument(), 0};
    const auto* method = dyn_cast_or_null<CXXMethodDecl>(call->getDirectCallee());
    if (method == nullptr || !isa<CXXOperatorCallExpr>(call)) return {};
    return {method->isStatic() ? nullptr : call->getArg(0), 1};
}

// The functions that start an awaitable to run on its own, past their caller's statement.
bool is_spawn(const FunctionDecl* f) {
    if (f == nullptr) return false;
    const std::string name = f->getQualifiedNameAsString();
    return name == "boost::asio::co_spawn" || name == "ostrad::spawn_task";
}

// Whether the awaitable that `e` yields is run before the temporaries of its full expression go.
// It is when a co_await lies above it, or when a free function that does not hand back an
// awaitable takes it (a runner that completes it there and then). It is not when it is stored,
// returned or spawned: a variable, a return statement, a member function of another object (a
// container's push_back, an optional's emplace) or an object that holds awaitables (std::tuple)
// takes it, or co_spawn or spawn_task starts it on its own.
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
            const FunctionDecl* callee = call->getDirectCallee();
            if (is_spawn(callee)) {
                if (!is_awaitable_type(call->getType())) return false;
            } else if (!is_awaitable_type(call->getType())) {
                if (holds_awaitable(call->getType())) return false;
                const Expr* object = call_object(call).object;
                const bool is_object = object != nullptr && node.get<Expr>() != nullptr &&
                                       object->IgnoreParenImpCasts() == node.get<Expr>()->IgnoreParenImpCasts();
                return object == nullptr || is_object;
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

bool is_temporary(const Expr* e) {
    e = strip_casts(e);
    if (const auto* d = dyn_cast<CXXDefaultArgExpr>(e)) e = strip_casts(d->getExpr());
    return isa<MaterializeTemporaryExpr>(e);
}

// The expression under explicit casts as well (`std::string_view(s)`, `static_cast<T&&>(x)`).
const Expr* strip_all_casts(const Expr* e) {
    for (;;) {
        e = strip_casts(e);
        if (const auto* c = dyn_cast<ExplicitCastExpr>(e)) {
            e = c->getSubExpr();
        } else if (const auto* c = dyn_cast<CXXBindTemporaryExpr>(e)) {
            e = c->getSubExpr();
        } else {
            return e;
        }
    }
}

// Whether `call` is std::move or std::forward.
bool is_move_or_forward(const CallExpr* call) {
    const FunctionDecl* f = call->getDirectCallee();
    if (f == nullptr || call->getNumArgs() != 1) return false;
    const std::string name = f->getQualifiedNameAsString();
    return name == "std::move" || name == "std::forward";
}

// Whether the view that `e` yields points into a temporary: a temporary string converted to a
// string_view, or a view built from a temporary (a span over a temporary vector).
bool view_of_temporary(const Expr* e) {
    e = strip_all_casts(e);
    if (const auto* call = dyn_cast<CXXMemberCallExpr>(e); call && isa<CXXConversionDecl>(call->getMethodDecl())) {
        return is_temporary(call->getImplicitObjectArgument());
    }
    if (const auto* construct = dyn_cast<CXXConstructExpr>(e)) {
        if (construct->getConstructor()->isCopyOrMoveConstructor()) return view_of_temporary(construct->getArg(0));
        for (const Expr* arg : construct->arguments()) {
            if (is_temporary(arg) && !arg->getType()->isPointerType()) return true;
        }
    }
    return false;
}

// What a function may keep beyond its return: one of its reference or view parameters, or (null)
// the object it runs on.
using Kept = const ParmVarDecl*;

bool keeps(const FunctionDecl* f, Kept kept, ASTContext& context, llvm::SmallPtrSetImpl<const FunctionDecl*>& seen);

// Whether `e` refers to what `kept` names: the parameter itself (moved, forwarded, a member of
// it, or a view of it), or for the object, `this` or one of its members.
bool refers_to(const Expr* e, Kept kept) {
    for (;;) {
        e = strip_all_casts(e);
        if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(e)) {
            e = m->getSubExpr();
        } else if (const auto* call = dyn_cast<CallExpr>(e); call && is_move_or_forward(call)) {
            e = call->getArg(0);
        } else if (const auto* call = dyn_cast<CXXMemberCallExpr>(e);
                   call && isa<CXXConversionDecl>(call->getMethodDecl())) {
            e = call->getImplicitObjectArgument();
        } else if (const auto* construct = dyn_cast<CXXConstructExpr>(e);
                   construct && construct->getNumArgs() >= 1 &&
                   (is_view_type(construct->getType()) || construct->getConstructor()->isCopyOrMoveConstructor())) {
            e = construct->getArg(0);
        } else if (const auto* member = dyn_cast<MemberExpr>(e); member && (!member->isArrow() || kept == nullptr)) {
            e = member->getBase();
        } else if (const auto* op = dyn_cast<UnaryOperator>(e); op && op->getOpcode() == UO_Deref) {
            e = op->getSubExpr();
        } else {
            break;
        }
    }
    if (kept == nullptr) return isa<CXXThisExpr>(e);
    const auto* ref = dyn_cast<DeclRefExpr>(e);
    return ref != nullptr && ref->getDecl() == kept;
}

// Whether the body of a function that is not a coroutine hands `kept` on to something that keeps
// it: a call returning an awaitable that keeps the parameter it is bound to (or the object it runs
// on) and is not run there and then, or a lambda that captures it by reference (or a view of it at
// all).
bool hands_on(const Stmt* s, Kept kept, ASTContext& context, llvm::SmallPtrSetImpl<const FunctionDecl*>& seen) {
    if (s == nullptr) return false;
    if (const auto* lambda = dyn_cast<LambdaExpr>(s)) {
        for (const LambdaCapture& capture : lambda->captures()) {
            if (kept == nullptr && capture.capturesThis() && capture.getCaptureKind() == LCK_This) return true;
            if (kept != nullptr && capture.capturesVariable() && capture.getCapturedVar() == kept &&
                (capture.getCaptureKind() == LCK_ByRef || is_view_type(kept->getType()))) {
                return true;
            }
        }
    }
    if (const auto* call = dyn_cast<CallExpr>(s);
        call && is_awaitable_type(call->getType()) && !run_within_full_expression(call, context)) {
        if (const FunctionDecl* callee = call->getDirectCallee()) {
            const auto [object, first_arg] = call_object(call);
            if (object != nullptr && refers_to(object, kept) && keeps(callee, nullptr, context, seen)) return true;
            for (unsigned i = first_arg; i < call->getNumArgs(); ++i) {
                const unsigned p = i - first_arg;
                if (p >= callee->getNumParams()) break;
                const ParmVarDecl* param = callee->getParamDecl(p);
                if (!param->getType()->isReferenceType() && !is_view_type(param->getType())) continue;
                if (refers_to(call->getArg(i), kept) && keeps(callee, param, context, seen)) return true;
            }
        }
    }
    for (const Stmt* child : s->children()) {
        if (hands_on(child, kept, context, seen)) return true;
    }
    return false;
}

// Whether `f` may still use `kept` once it has returned its awaitable: a coroutine does (its body
// runs later), and so does a function defined elsewhere (it may be one). A library function that
// is not a coroutine (std::visit, async_initiate and the like) calls through and returns; one of
// the tree's own is followed into what it calls.
bool keeps(const FunctionDecl* f, Kept kept, ASTContext& context, llvm::SmallPtrSetImpl<const FunctionDecl*>& seen) {
    const FunctionDecl* def = nullptr;
    if (!f->hasBody(def) || def == nullptr) return true;
    if (isa<CoroutineBodyStmt>(def->getBody())) return true;
    if (context.getSourceManager().isInSystemHeader(def->getLocation())) return false;
    if (!seen.insert(def).second) return false;
    if (kept != nullptr) {
        const unsigned index = kept->getFunctionScopeIndex();
        if (index >= def->getNumParams()) return false;
        kept = def->getParamDecl(index);
    }
    return hands_on(def->getBody(), kept, context, seen);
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
        if (callee == nullptr) return;
        ASTContext& context = *result.Context;

        // The object a member coroutine runs on (a lambda's closure among them) is held by
        // reference as well.
        const auto [object, first_arg] = call_object(call);
        const Expr* temporary = nullptr;
        std::string what;
        // A lambda without captures reads nothing through its closure.
        const CXXRecordDecl* object_class = object != nullptr ? object->getType()->getAsCXXRecordDecl() : nullptr;
        const bool stateless_lambda = object_class != nullptr && object_class->isLambda() && object_class->field_empty();
        if (object != nullptr && !stateless_lambda && is_temporary(object)) {
            llvm::SmallPtrSet<const FunctionDecl*, 8> seen;
            if (keeps(callee, nullptr, context, seen)) {
                temporary = object;
                what = "the object";
            }
        }
        for (unsigned i = first_arg; i < call->getNumArgs() && temporary == nullptr; ++i) {
            const unsigned p = i - first_arg;
            if (p >= callee->getNumParams()) break;
            const ParmVarDecl* param = callee->getParamDecl(p);
            if (param->getType()->isReferenceType()) {
                if (!is_temporary(call->getArg(i))) continue;
                what = "reference parameter '" + param->getNameAsString() + "'";
            } else if (is_view_type(param->getType())) {
                if (!view_of_temporary(call->getArg(i))) continue;
                what = "view parameter '" + param->getNameAsString() + "'";
            } else {
                continue;
            }
            llvm::SmallPtrSet<const FunctionDecl*, 8> seen;
            if (keeps(callee, param, context, seen)) temporary = call->getArg(i);
        }
        if (temporary == nullptr || run_within_full_expression(call, context)) return;
        diag(temporary->getBeginLoc(),
             "temporary bound to %0 of %1, whose awaitable outlives it; name the value so that it "
             "lives until the awaitable has run")
            << what << callee << temporary->getSourceRange();
    }
};

class OstradModule : public tidy::ClangTidyModule {
public:
    void addCheckFactories(tidy::ClangTidyCheckFactories& factories) override { add_own_checks(factories); }
};

}  // namespace

void add_own_checks(tidy::ClangTidyCheckFactories& factories) {
    factories.registerCheck<CoawaitTemporaryCheck>("ostrad-coawait-temporary");
    factories.registerCheck<AwaitableReferenceTemporaryCheck>("ostrad-awaitable-reference-temporary");
}

}  // namespace ostrad_tidy

static tidy::ClangTidyModuleRegistry::Add<ostrad_tidy::OstradModule> ostrad_module("ostrad-module",
                                                                                    "ostrad's own checks");
