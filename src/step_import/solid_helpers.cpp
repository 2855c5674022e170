// The solids of a read model transferred and healed in forked helper processes.
//
// Healing is most of a transfer, runs one solid at a time and cannot run on threads of one
// process (the toolkit keeps unit factors, resource managers and caches in globals), so
// each helper is a copy of the process after the read. A helper binds the solids of the
// other helpers to empty compounds, runs the reader's own transfer (which then builds and
// heals only its share) and sends back every shape its share's entities were bound to. The
// parent binds those shapes in its own transient process, so its transfer finds the solids
// done and goes on exactly as if it had made them: the same healed shapes, the same face
// bindings for the colours, the same assembly.
//
// Solids that share a topological entity or a 3D curve go to one helper: the transfer
// of one would see what the other bound. Solids the toolkit reaches by paths other than
// a plain shape representation (shape aspects, geometric sets, non-manifold reading) are
// left to the parent, as are the shares of helpers that fail: the parent then transfers
// them itself, as a single process would.
#include "step_import/step_import_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <BRep_Builder.hxx>
#include <Interface_EntityIterator.hxx>
#include <Interface_Graph.hxx>
#include <Interface_Static.hxx>
#include <Message_ProgressIndicator.hxx>
#include <Message_ProgressScope.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Reader.hxx>
#include <StepData_StepModel.hxx>
#include <StepGeom_SurfaceCurve.hxx>
#include <StepRepr_PropertyDefinition.hxx>
#include <StepRepr_ShapeAspect.hxx>
#include <StepShape_EdgeCurve.hxx>
#include <StepShape_ManifoldSolidBrep.hxx>
#include <StepShape_NonManifoldSurfaceShapeRepresentation.hxx>
#include <StepShape_ShapeDefinitionRepresentation.hxx>
#include <StepShape_ShapeRepresentation.hxx>
#include <StepShape_ShellBasedSurfaceModel.hxx>
#include <StepShape_TopologicalRepresentationItem.hxx>
#include <TopoDS_Compound.hxx>
#include <TransferBRep.hxx>
#include <TransferBRep_ShapeBinder.hxx>
#include <Transfer_TransientProcess.hxx>
#include <UnitsMethods.hxx>
#include <XSAlgo.hxx>
#include <XSAlgo_AlgoContainer.hxx>
#include <XSControl_TransferReader.hxx>
#include <XSControl_WorkSession.hxx>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <istream>
#include <numeric>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <streambuf>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A helper's share is at least this many entities (a hundred faces or so): below it, the
// fork and the helper's own few MB cost about what the share saves.
constexpr std::int64_t kMinShareSize = 2000;
constexpr unsigned kMaxHelpers = 16;

// A helper's messages: progress bytes, then its result to the end of the pipe.
constexpr char kProgressMark = 'p';
constexpr char kResultMark = 'r';

// Solids that must be transferred by one process.
struct SolidGroup {
    std::vector<int> items; // entity numbers of the solids
    // Entities the solids are made of, geometry and its points included: a closer measure
    // of their healing than faces (a free-form face can hold thousands of poles), though
    // one solid in a thousand still heals ten times slower than its size says.
    std::int64_t size = 0;
    bool parentOnly = false;
};

struct UnionFind {
    std::vector<int> up;
    explicit UnionFind(std::size_t n) : up(n) { std::iota(up.begin(), up.end(), 0); }
    int find(int x)
    {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    }
    void join(int a, int b) { up[find(a)] = find(b); }
};

bool isSolidItem(const Handle(Standard_Transient)& entity)
{
    return entity->IsKind(STANDARD_TYPE(StepShape_ManifoldSolidBrep)) ||
           entity->IsKind(STANDARD_TYPE(StepShape_ShellBasedSurfaceModel));
}

// The toolkit transfers an item of a shape representation as a plain solid unless the
// representation is reached through a shape aspect (where "already bound" changes what it
// keeps) or the item sits in another item (a geometric set transfers it directly).
bool onlyPlainPaths(const Interface_Graph& graph, const Handle(Standard_Transient)& item)
{
    bool inRepresentation = false;
    for (Interface_EntityIterator up = graph.Sharings(item); up.More(); up.Next()) {
        const Handle(Standard_Transient)& user = up.Value();
        if (user->IsKind(STANDARD_TYPE(StepGeom_GeometricRepresentationItem))) return false;
        if (!user->IsKind(STANDARD_TYPE(StepRepr_Representation))) continue;
        if (!user->IsKind(STANDARD_TYPE(StepShape_ShapeRepresentation)) ||
            user->IsKind(STANDARD_TYPE(StepShape_NonManifoldSurfaceShapeRepresentation)))
            return false;
        inRepresentation = true;
        for (Interface_EntityIterator defs = graph.Sharings(user); defs.More(); defs.Next()) {
            const auto sdr = Handle(StepShape_ShapeDefinitionRepresentation)::DownCast(defs.Value());
            if (sdr.IsNull()) continue;
            const Handle(StepRepr_PropertyDefinition) property = sdr->Definition().PropertyDefinition();
            if (!property.IsNull() && !property->Definition().ShapeAspect().IsNull()) return false;
        }
    }
    return inRepresentation;
}

// Groups the model's solids by what their transfers share. owner[n] is the group of
// entity n that the transfer of a solid binds (its topology and 3D curves), else -1.
std::vector<SolidGroup> groupSolids(const Handle(StepData_StepModel)& model, const Interface_Graph& graph,
                                    std::vector<int>& owner)
{
    const int count = model->NbEntities();
    std::vector<int> solids;
    for (int n = 1; n <= count; ++n)
        if (isSolidItem(model->Value(n))) solids.push_back(n);
    if (solids.size() < 2) return {};

    UnionFind sets(solids.size());
    std::vector<std::int64_t> sizes(solids.size(), 0);
    std::vector<int> stamp(static_cast<std::size_t>(count) + 1, -1);
    owner.assign(static_cast<std::size_t>(count) + 1, -1);
    std::vector<int> stack;
    auto claim = [&](int entity, int solid) {
        if (entity <= 0) return false;
        int& mark = owner[static_cast<std::size_t>(entity)];
        if (mark == solid) return false;
        if (mark >= 0) {
            sets.join(mark, solid);
            return false;
        }
        mark = solid;
        return true;
    };
    for (std::size_t s = 0; s < solids.size(); ++s) {
        const int solid = static_cast<int>(s);
        stack.assign(1, solids[s]);
        stamp[static_cast<std::size_t>(solids[s])] = solid;
        while (!stack.empty()) {
            const Handle(Standard_Transient) entity = model->Value(stack.back());
            stack.pop_back();
            ++sizes[s];
            for (Interface_EntityIterator down = graph.Shareds(entity); down.More(); down.Next()) {
                const int n = graph.EntityNumber(down.Value());
                if (n <= 0 || stamp[static_cast<std::size_t>(n)] == solid) continue;
                stamp[static_cast<std::size_t>(n)] = solid;
                stack.push_back(n);
            }
        }
        claim(solids[s], solid);
        stack.assign(1, solids[s]);
        while (!stack.empty()) {
            const Handle(Standard_Transient) entity = model->Value(stack.back());
            stack.pop_back();
            if (const auto edge = Handle(StepShape_EdgeCurve)::DownCast(entity); !edge.IsNull()) {
                Handle(StepGeom_Curve) curve = edge->EdgeGeometry();
                if (const auto onSurface = Handle(StepGeom_SurfaceCurve)::DownCast(curve); !onSurface.IsNull())
                    curve = onSurface->Curve3d();
                if (!curve.IsNull()) claim(graph.EntityNumber(curve), solid);
            }
            for (Interface_EntityIterator down = graph.Shareds(entity); down.More(); down.Next()) {
                if (!down.Value()->IsKind(STANDARD_TYPE(StepShape_TopologicalRepresentationItem))) continue;
                const int n = graph.EntityNumber(down.Value());
                if (claim(n, solid)) stack.push_back(n);
            }
        }
    }

    std::vector<int> groupOf(solids.size(), -1);
    std::vector<SolidGroup> groups;
    for (std::size_t s = 0; s < solids.size(); ++s) {
        const int root = sets.find(static_cast<int>(s));
        if (groupOf[root] < 0) {
            groupOf[root] = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        SolidGroup& group = groups[static_cast<std::size_t>(groupOf[root])];
        group.items.push_back(solids[s]);
        group.size += sizes[s];
        if (!onlyPlainPaths(graph, model->Value(solids[s]))) group.parentOnly = true;
    }
    for (int& mark : owner)
        if (mark >= 0) mark = groupOf[sets.find(mark)];
    return groups;
}

// Largest first, each to the least loaded helper. shares[h] lists group indices.
std::vector<std::vector<int>> planShares(const std::vector<SolidGroup>& groups, unsigned helpers)
{
    std::vector<int> order;
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (!groups[g].parentOnly) order.push_back(static_cast<int>(g));
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return groups[a].size > groups[b].size; });
    std::vector<std::vector<int>> shares(helpers);
    std::vector<std::int64_t> load(helpers, 0);
    for (const int g : order) {
        const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        shares[least].push_back(g);
        load[least] += groups[static_cast<std::size_t>(g)].size;
    }
    return shares;
}

void writeAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t r = ::write(fd, bytes, size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) _exit(4);
        bytes += r;
        size -= static_cast<std::size_t>(r);
    }
}

// A write-only stream straight into the helper's pipe.
class PipeStream : public std::ostream {
public:
    explicit PipeStream(int fd) : std::ostream(&buffer_), buffer_(fd) {}
    ~PipeStream() override { buffer_.pubsync(); }

private:
    struct Buffer : std::streambuf {
        explicit Buffer(int fd) : fd_(fd), bytes_(std::size_t{1} << 16) { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
        int_type overflow(int_type c) override
        {
            sync();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override
        {
            writeAll(fd_, pbase(), static_cast<std::size_t>(pptr() - pbase()));
            setp(bytes_.data(), bytes_.data() + bytes_.size());
            return 0;
        }
        int fd_;
        std::vector<char> bytes_;
    };
    Buffer buffer_;
};

// A helper's transfer position as whole percents down its pipe.
class HelperProgress : public Message_ProgressIndicator {
public:
    explicit HelperProgress(int fd) : fd_(fd) {}
    Standard_Boolean UserBreak() override { return false; }
    void Reset() override {}
    void Show(const Message_ProgressScope&, const Standard_Boolean) override
    {
        const int percent = static_cast<int>(std::clamp(GetPosition(), 0.0, 1.0) * 100.0);
        if (percent <= shown_) return;
        shown_ = percent;
        const char message[2] = {kProgressMark, static_cast<char>(percent)};
        writeAll(fd_, message, sizeof message);
    }

private:
    int fd_;
    int shown_ = 0;
};

long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What this process holds that is not shared with the one it was forked from.
long ownMemoryKb()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    long kb = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (!line.starts_with("Private_")) continue;
        kb += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return kb;
}

// In the helper: transfers `mine` (groups), the others' solids bound to empty compounds,
// and writes every shape binding of its groups, a group only when all its solids came out.
[[noreturn]] void runHelper(STEPCAFControl_Reader& reader, const std::vector<SolidGroup>& groups,
                            const std::vector<int>& owner, const std::vector<char>& mine, int fd)
{
    const Handle(XSControl_WorkSession) session = reader.ChangeReader().WS();
    const Handle(Interface_InterfaceModel) model = session->Model();
    const Handle(Transfer_TransientProcess) process = session->TransferReader()->TransientProcess();
    BRep_Builder builder;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].parentOnly || mine[g]) continue;
        for (const int item : groups[g].items) {
            TopoDS_Compound empty; // one each: the document would merge equal shapes
            builder.MakeCompound(empty);
            TransferBRep::SetShapeResult(process, model->Value(item), empty);
        }
    }

    // The reader's transfer up to its shapes, as its `Transfer` does them (units first, then
    // every root); names, colours and the document are the parent's.
    STEPControl_Reader& shapes = reader.ChangeReader();
    shapes.ClearShapes();
    XSAlgo::AlgoContainer()->PrepareForTransfer();
    Handle(StepData_StepModel)::DownCast(model)->SetLocalLengthUnit(UnitsMethods::GetCasCadeLengthUnit());
    Handle(HelperProgress) progress = new HelperProgress(fd);
    const int roots = shapes.NbRootsForTransfer();
    Message_ProgressScope scope(progress->Start(), nullptr, roots);
    for (int i = 1; i <= roots && scope.More(); ++i) shapes.TransferOneRoot(i, scope.Next());

    std::vector<char> complete(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!mine[g]) continue;
        complete[g] = 1;
        for (const int item : groups[g].items)
            if (TransferBRep::ShapeResult(process, model->Value(item)).IsNull()) complete[g] = 0;
    }
    std::vector<ShapeBinding> bindings;
    for (int i = 1; i <= process->NbMapped(); ++i) {
        const int entity = model->Number(process->Mapped(i));
        if (entity <= 0 || owner[static_cast<std::size_t>(entity)] < 0) continue;
        if (!complete[static_cast<std::size_t>(owner[static_cast<std::size_t>(entity)])]) continue;
        const auto binder = Handle(TransferBRep_ShapeBinder)::DownCast(process->MapItem(i));
        if (binder.IsNull() || !binder->HasResult() || binder->Result().IsNull()) continue;
        bindings.push_back({entity, binder->Result()});
    }

    const char mark = kResultMark;
    writeAll(fd, &mark, 1);
    PipeStream out(fd);
    putU32(out, static_cast<std::uint32_t>(ownMemoryKb()));
    if (!writeShapeBindings(bindings, out)) _exit(5);
    out.flush();
    if (!out) _exit(4);
    _exit(0);
}

struct Helper {
    pid_t pid = -1;
    int fd = -1;
    std::int64_t size = 0; // its share's
    int percent = 0;
    bool percentNext = false; // a progress mark came, its percent not yet
    bool resultStarted = false;
    std::string result;
};

// Ends helpers that are still there, however the parent leaves.
struct HelperScope {
    std::vector<Helper> helpers;
    ~HelperScope()
    {
        for (Helper& h : helpers) {
            if (h.fd >= 0) ::close(h.fd);
            if (h.pid > 0) {
                ::kill(h.pid, SIGKILL);
                while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }
};

// Reads every helper's pipe to its end, passing on the progress it reports.
void gather(std::vector<Helper>& helpers, std::int64_t totalSize, const std::function<void(double)>& onFraction)
{
    std::vector<pollfd> fds;
    char chunk[1 << 16];
    for (;;) {
        fds.clear();
        for (const Helper& h : helpers)
            if (h.fd >= 0) fds.push_back({h.fd, POLLIN, 0});
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool moved = false;
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            Helper& h = *std::find_if(helpers.begin(), helpers.end(), [&](const Helper& x) { return x.fd == p.fd; });
            const ssize_t r = ::read(h.fd, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ::close(h.fd);
                h.fd = -1;
                continue;
            }
            std::size_t at = 0;
            while (!h.resultStarted && at < static_cast<std::size_t>(r)) {
                const char c = chunk[at++];
                if (h.percentNext) {
                    h.percent = static_cast<unsigned char>(c);
                    h.percentNext = false;
                    moved = true;
                } else if (c == kProgressMark) {
                    h.percentNext = true;
                } else {
                    h.resultStarted = c == kResultMark;
                    if (!h.resultStarted) at = static_cast<std::size_t>(r); // not a helper's message
                }
            }
            if (h.resultStarted) h.result.append(chunk + at, static_cast<std::size_t>(r) - at);
        }
        if (moved && onFraction && totalSize > 0) {
            double done = 0;
            for (const Helper& h : helpers) done += static_cast<double>(h.size) * h.percent / 100.0;
            onFraction(done / static_cast<double>(totalSize));
        }
    }
}

// Binds one helper's result in the parent's transient process. False: nothing bound (the
// result was cut or malformed), and the parent transfers that share itself.
bool bindResult(const std::string& bytes, const Handle(Interface_InterfaceModel)& model,
                const Handle(Transfer_TransientProcess)& process, long& helperKb)
{
    BodyStream in(bytes, {});
    std::uint32_t ownKb = 0;
    if (!getU32(in, ownKb)) return false;
    helperKb = ownKb;
    std::vector<ShapeBinding> bindings;
    if (!readShapeBindings(in, model->NbEntities(), bindings)) return false;
    for (const ShapeBinding& b : bindings) TransferBRep::SetShapeResult(process, model->Value(b.entity), b.shape);
    return true;
}

} // namespace

HelperTransfer transferSolidsInHelpers(STEPCAFControl_Reader& reader, const ImportRequest& request,
                                       const std::function<void(double)>& onFraction)
{
    HelperTransfer outcome;
    const unsigned asked = request.transferProcesses;
    if (asked == 1 || Interface_Static::IVal("read.step.nonmanifold") != 0) return outcome;
    const Handle(XSControl_WorkSession) session = reader.ChangeReader().WS();
    const auto model = Handle(StepData_StepModel)::DownCast(session->Model());
    if (model.IsNull() || session->TransferReader().IsNull()) return outcome;
    const Handle(Transfer_TransientProcess) process = session->TransferReader()->TransientProcess();
    if (process.IsNull()) return outcome;

    unsigned helpers = asked == 0 ? std::min(std::max(usableCores(), 1u), kMaxHelpers) : std::min(asked, kMaxHelpers);
    std::vector<int> owner;
    const std::vector<SolidGroup> groups = groupSolids(model, session->Graph(), owner);
    std::int64_t size = 0, largest = 0;
    unsigned movable = 0;
    for (const SolidGroup& g : groups)
        if (!g.parentOnly) {
            size += g.size;
            largest = std::max(largest, g.size);
            ++movable;
        }
    helpers = std::min(helpers, movable);
    // The largest group bounds the transfer however many helpers there are, and each
    // helper costs a few MB of its own: no more helpers than shorten that bound, nor than
    // have shares worth a fork.
    if (asked == 0 && largest > 0)
        helpers = std::min<std::int64_t>({helpers, (size + largest - 1) / largest, size / kMinShareSize});
    if (helpers < 2) return outcome;

    const std::vector<std::vector<int>> shares = planShares(groups, helpers);
    HelperScope scope;
    const pid_t parent = ::getpid();
    for (const std::vector<int>& share : shares) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) break;
        std::vector<char> mine(groups.size(), 0);
        std::int64_t shareSize = 0;
        for (const int g : share) {
            mine[static_cast<std::size_t>(g)] = 1;
            shareSize += groups[static_cast<std::size_t>(g)].size;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(1);
            // Nothing of the parent's may be written to by a helper: its log frames,
            // sockets and console are the parent's, and a helper says all through its pipe.
            const int quiet = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(quiet, fd);
            if (::dup2(pipeFds[1], 3) != 3) _exit(1);
            ::close_range(4, ~0U, 0);
            try {
                runHelper(reader, groups, owner, mine, 3);
            } catch (...) {
                _exit(3);
            }
        }
        ::close(pipeFds[1]);
        if (pid < 0) {
            ::close(pipeFds[0]);
            break;
        }
        if (request.onTransferHelper) request.onTransferHelper(pid);
        Helper h;
        h.pid = pid;
        h.fd = pipeFds[0];
        h.size = shareSize;
        scope.helpers.push_back(std::move(h));
    }

    // The helpers' memory at their end adds to what this process holds while it waits.
    outcome.peakKb = residentKb();
    gather(scope.helpers, size, onFraction);
    for (Helper& h : scope.helpers) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(h.pid, &status, 0)) < 0 && errno == EINTR) {
        }
        h.pid = -1;
        if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !h.resultStarted) {
            logOnly(std::string("[TRANSFER] a helper process ended without its solids (") +
                    (r >= 0 && WIFSIGNALED(status) ? std::string("signal ") + std::to_string(WTERMSIG(status))
                                                  : "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)) +
                    "): this process transfers them\n");
            continue;
        }
        long helperKb = 0;
        if (bindResult(h.result, model, process, helperKb)) {
            ++outcome.bound;
            outcome.peakKb += helperKb;
        }
        std::string().swap(h.result);
    }
    return outcome;
}
