// The lifetime check inside the compile: loaded into clang 19 with
// `-fplugin=libostrad_lifetimes.so`, it runs the checks that .clang-tidy enables (the tree's own
// and the stock ones built in below) on each file as it is compiled, and reports their findings
// as the compiler's own diagnostics: errors where WarningsAsErrors says so, which fail the
// compile. NOLINT comments, HeaderFilterRegex and CheckOptions work as under clang-tidy.
//
// What makes it cheap: the compile has already parsed the file, and the matchers see only the
// declarations written outside system headers (the file's own and the tree's headers). Matching
// every instantiation in Asio and the standard library was most of clang-tidy's time per file, and
// no finding there is ever shown.
//
// The same library, loaded into clang-tidy with --load, adds only the tree's own checks
// (ostrad_tidy_module.cpp) and leaves the compile-time action idle.
#include "ostrad_checks.hpp"

#include "clang-tidy/ClangTidyCheck.h"
#include "clang-tidy/ClangTidyDiagnosticConsumer.h"
#include "clang-tidy/ClangTidyModule.h"
#include "clang-tidy/ClangTidyModuleRegistry.h"
#include "clang-tidy/ClangTidyOptions.h"
#include "clang-tidy/bugprone/DanglingHandleCheck.h"
#include "clang-tidy/bugprone/UseAfterMoveCheck.h"
#include "clang-tidy/cppcoreguidelines/AvoidCapturingLambdaCoroutinesCheck.h"
#include "clang-tidy/misc/CoroutineHostileRAIICheck.h"

#include "clang/AST/ASTConsumer.h"
#include "clang/AST/ASTContext.h"
#include "clang/ASTMatchers/ASTMatchFinder.h"
#include "clang/Basic/Diagnostic.h"
#include "clang/Basic/SourceManager.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/FrontendPluginRegistry.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"

#include <memory>
#include <string>
#include <vector>

using namespace clang;

namespace {

// Every check the compile can run. .clang-tidy may enable only these: a check it names that is
// missing here is reported, so that the two ways of running stay the same check.
void add_checks(tidy::ClangTidyCheckFactories& factories) {
    ostrad_tidy::add_own_checks(factories);
    factories.registerCheck<tidy::bugprone::UseAfterMoveCheck>("bugprone-use-after-move");
    factories.registerCheck<tidy::bugprone::DanglingHandleCheck>("bugprone-dangling-handle");
    factories.registerCheck<tidy::cppcoreguidelines::AvoidCapturingLambdaCoroutinesCheck>(
        "cppcoreguidelines-avoid-capturing-lambda-coroutines");
    factories.registerCheck<tidy::misc::CoroutineHostileRAIICheck>("misc-coroutine-hostile-raii");
}

class LifetimeConsumer : public ASTConsumer {
public:
    LifetimeConsumer(CompilerInstance& ci, llvm::StringRef file) : ci_(ci) {
        context_ = std::make_unique<tidy::ClangTidyContext>(std::make_unique<tidy::FileOptionsProvider>(
            tidy::ClangTidyGlobalOptions(), tidy::ClangTidyOptions::getDefaults(), tidy::ClangTidyOptions()));
        collector_ = std::make_unique<tidy::ClangTidyDiagnosticConsumer>(*context_);
        engine_ = std::make_unique<DiagnosticsEngine>(new DiagnosticIDs, new DiagnosticOptions, collector_.get(),
                                                      /*ShouldOwnClient=*/false);
        context_->setDiagnosticsEngine(engine_.get());
        context_->setSourceManager(&ci.getSourceManager());
        context_->setCurrentFile(file);
        context_->setASTContext(&ci.getASTContext());
        if (auto cwd = ci.getFileManager().getVirtualFileSystem().getCurrentWorkingDirectory()) {
            context_->setCurrentBuildDirectory(*cwd);
        }

        tidy::ClangTidyCheckFactories factories;
        add_checks(factories);
        llvm::StringSet<> known;
        for (const auto& entry : factories) known.insert(entry.getKey());
        const std::string enabled = context_->getOptions().Checks.value_or("");
        llvm::StringRef list = enabled;
        while (!list.empty()) {
            auto [name, rest] = list.split(',');
            list = rest;
            name = name.trim();
            if (name.empty() || name.starts_with("-") || name.contains('*') || known.contains(name)) continue;
            unknown_.push_back(name.str());
        }

        checks_ = factories.createChecksForLanguage(context_.get());
        Preprocessor* pp = &ci.getPreprocessor();
        for (auto& check : checks_) {
            check->registerMatchers(&finder_);
            check->registerPPCallbacks(ci.getSourceManager(), pp, pp);
        }
    }

    void HandleTranslationUnit(ASTContext& ast) override {
        DiagnosticsEngine& out = ci_.getDiagnostics();
        for (const std::string& name : unknown_) {
            out.Report(out.getCustomDiagID(DiagnosticsEngine::Error,
                                           "check '%0' is enabled in .clang-tidy but not built into the "
                                           "lifetime plugin (tidy/lifetimes_plugin.cpp)"))
                << name;
        }
        if (checks_.empty() || out.hasErrorOccurred()) return;

        // The declarations outside system headers, and only they, are matched.
        const SourceManager& sm = ast.getSourceManager();
        std::vector<Decl*> own;
        for (Decl* d : ast.getTranslationUnitDecl()->decls()) {
            const SourceLocation loc = d->getLocation();
            if (loc.isValid() && !sm.isInSystemHeader(loc)) own.push_back(d);
        }
        const std::vector<Decl*> everything = ast.getTraversalScope();
        ast.setTraversalScope(own);
        finder_.matchAST(ast);
        ast.setTraversalScope(everything);

        for (const tidy::ClangTidyError& error : collector_->take()) report(error);
    }

private:
    SourceLocation location(const tooling::DiagnosticMessage& message) const {
        SourceManager& sm = ci_.getSourceManager();
        if (message.FilePath.empty()) return {};
        auto file = sm.getFileManager().getOptionalFileRef(message.FilePath);
        if (!file) return {};
        const FileID id = sm.translateFile(*file);
        if (id.isInvalid()) return {};
        return sm.getComposedLoc(id, message.FileOffset);
    }

    void report(const tidy::ClangTidyError& error) {
        DiagnosticsEngine& out = ci_.getDiagnostics();
        DiagnosticsEngine::Level level = DiagnosticsEngine::Warning;
        if (error.IsWarningAsError || error.DiagLevel == tooling::Diagnostic::Error) level = DiagnosticsEngine::Error;
        out.Report(location(error.Message), out.getCustomDiagID(level, "%0 [%1]"))
            << error.Message.Message << error.DiagnosticName;
        for (const tooling::DiagnosticMessage& note : error.Notes) {
            out.Report(location(note), out.getCustomDiagID(DiagnosticsEngine::Note, "%0")) << note.Message;
        }
    }

    CompilerInstance& ci_;
    std::unique_ptr<tidy::ClangTidyContext> context_;
    std::unique_ptr<tidy::ClangTidyDiagnosticConsumer> collector_;
    std::unique_ptr<DiagnosticsEngine> engine_;
    std::vector<std::unique_ptr<tidy::ClangTidyCheck>> checks_;
    ast_matchers::MatchFinder finder_;
    std::vector<std::string> unknown_;
};

class LifetimeAction : public PluginASTAction {
public:
    ActionType getActionType() override { return AddAfterMainAction; }

    // Idle inside clang-tidy (it runs the checks itself): there the registry holds its own
    // modules beside the tree's.
    bool ParseArgs(const CompilerInstance&, const std::vector<std::string>&) override {
        for (const auto& module : tidy::ClangTidyModuleRegistry::entries()) {
            if (module.getName() != "ostrad-module") return false;
        }
        return true;
    }

    std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance& ci, llvm::StringRef file) override {
        return std::make_unique<LifetimeConsumer>(ci, file);
    }
};

}  // namespace

static FrontendPluginRegistry::Add<LifetimeAction> lifetime_action("ostrad-lifetimes",
                                                                   "the lifetime check inside the compile");
