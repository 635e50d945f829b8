"""End-to-end cases of the pool on Redis: real redis-server processes (and for
fail-over a replica and three sentinels) on free loopback ports, started
and stopped by pid by each case; every wait is bounded.
"""
from redis_servers import FakeServer, Server, free_port, wait_until
from harness import *  # noqa: F401,F403 (the shared helpers)


def outputs(stdout):
    """The summary's messages per output node."""
    section = stdout[stdout.find("messages per output:"):stdout.find("failures by result code")]
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^  (\w+)\s+(\d+)$", section, re.M)}


def failures_of(stdout, code):
    """The failing operands counted under one result code in the summary."""
    start = stdout.find("\n  %d (" % code)
    if start < 0:
        return {}
    found = {}
    for line in stdout[start + 1:].splitlines()[1:]:
        if not line.startswith("      "):
            break
        operand, count = line.strip().rsplit(": ", 1)
        found[operand] = int(count)
    return found


def split_demo(example):
    """The demo's two flows as two flow files beside the original (so its
    relative paths hold), one per broker process, as two machines run them."""
    with open(os.path.join(example, "shipping.json")) as f:
        demo = json.load(f)
    paths = []
    for flow in demo["flows"]:
        path = os.path.join(example, flow["name"] + ".json")
        write_flow(path, {"flows": [flow]})
        paths.append(path)
    return paths


# A node that remembers each message's value and reads it back, wired to
# two silent output nodes that count what went through and what failed.
def counting_flow(name):
    return write_flow(name, {
        "nodes": [
            {"name": "remember", "class": "KvPoolNode",
             "attributes": {"KvPoolExpression": ["SET KvPoolLast = Body.m.v;",
                                                 "SET OutputRoot.XML.m.seen = KvPoolLast;"]}},
            {"name": "through", "class": "OutputNode", "attributes": {"stream": "none"}},
            {"name": "failed", "class": "OutputNode", "attributes": {"stream": "none"}}],
        "wires": [{"from": "remember.out", "to": "through"},
                  {"from": "remember.failure", "to": "failed"}],
        "input": "remember"})


# ------------------------------------------------------------------ cases --

@case
def redis_two_machines_share_one_redis():
    """The demo's two flows in two broker processes that share no IPC
    namespace (as on two machines), sharing one Redis: the shipments are
    labelled from what the orders process stored, and neither process makes
    a segment or a semaphore set."""
    orders_flow, shipments_flow = split_demo(copy_example("shipping"))
    no_ipc = then_script([("ipc", "tail -q -n +2 /proc/sysvipc/shm /proc/sysvipc/sem")])
    with Server(workdir=WORK) as server:
        orders = run(["unshare", "--ipc", tool("kvflow"), "run", orders_flow,
                      "--backend", server.url, "--then", no_ipc])
        expect_equal(orders.returncode, 0, "orders run; stderr: " + orders.stderr)
        expect_equal(read("ipc.out"), "", "System V objects of the orders process")
        expect_equal(server.command("GET", "KvPoolCustomer"), "Ada Byron", "stored in Redis")
        shipments = run(["unshare", "--ipc", tool("kvflow"), "run", shipments_flow,
                         "--backend", server.url, "--then", no_ipc])
        expect_equal(shipments.returncode, 0, "shipments run; stderr: " + shipments.stderr)
        expect_equal(read("ipc.out"), "", "System V objects of the shipments process")
        labels = shipments.stdout[:shipments.stdout.find("== kvflow summary")]
        expect_equal(labels.strip(), golden("demo_labels.xml"), "labelled shipments")
        expect_equal(files_in("shipping/out/held"), ["shipment-000001.xml"], "held shipment")
        expect_equal(server.command("GET", "KvPoolLastParcel"), "P-0002", "last parcel")
        # The pool outlives the node contexts: it is still there.
        listing = kvpool("--backend", server.url, "list")
        expect("KvPoolOrderId     A-1001" in listing.stdout, "kvpool list:\n" + listing.stdout)


@case
def redis_killed_and_restarted_during_a_run():
    """Redis killed while a flow runs: the messages in the gap go to failure
    with 5, naming the server; none waits past the timeout; once Redis is
    back the same processes go on."""
    flow = counting_flow("counting.json")
    message = write_message("m.xml", "<m><v>7</v></m>")
    total = 600
    with Server(workdir=WORK) as server:
        start = time.monotonic()
        feed = subprocess.Popen(
            [tool("kvflow"), "run", flow, message, "--repeat", str(total), "--interval", "10",
             "--processes", "2", "--backend", server.url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=WORK,
            env=environment(KVPOOL_REDIS_TIMEOUT_MS="200", KVPOOL_TRACE="off"))
        try:
            wait_until("50 messages through", lambda: server.calls("set") >= 50, 60)
            server.kill()
            time.sleep(0.7)
            server.start()
            stdout, stderr = feed.communicate(timeout=120)
        finally:
            if feed.poll() is None:
                feed.kill()
        elapsed = time.monotonic() - start
        expect_equal(feed.returncode, 0, "exit status; stderr: " + stderr)
        counted = outputs(stdout)
        expect_equal(counted.get("through", 0) + counted.get("failed", 0), total,
                     "every message went through or failed:\n" + stdout)
        expect(counted.get("failed", 0) >= 2, "messages failed in the gap:\n" + stdout)
        unavailable = failures_of(stdout, 5)
        expect_equal(sum(unavailable.values()), counted["failed"], "all failures are 5:\n" + stdout)
        expect(all(operand.startswith("redis 127.0.0.1:%d: " % server.port)
                   for operand in unavailable), "the event names the server: %s" % unavailable)
        expect(server.calls("set") >= 20, "messages went through after the restart")
        expect_equal(server.command("GET", "KvPoolLast"), "7", "stored after the restart")
        expect(elapsed < 90, "the run took %.1f s" % elapsed)


@case
def redis_memory_limit_fails_stores_with_8():
    """A server out of memory (maxmemory, noeviction) refuses stores, sent
    alone, together, or by the script after a read: the message fails with 8
    and no store of it ran; reads still work; kvpool set says the pool is
    full."""
    message = write_message("m.xml", "<m><v>big value</v></m>")
    flow = write_flow("memory.json", {"flows": [
        {"name": "writes", "nodes": [
            {"name": "store", "class": "KvPoolNode",
             "attributes": {"KvPoolExpression": "SET OutputRoot.XML.m.a = Body.m.v;"
                                                "SET KvPoolBig = Body.m.v;"}}],
         "input": "store"},
        {"name": "twoWrites", "nodes": [
            {"name": "storeTwo", "class": "KvPoolNode",
             "attributes": {"KvPoolExpression": "SET KvPoolBig = Body.m.v; SET KvPoolBig2 = Body.m.v;"}}],
         "input": "storeTwo"},
        {"name": "readThenWrite", "nodes": [
            {"name": "readStore", "class": "KvPoolNode",
             "attributes": {"KvPoolExpression": "SET OutputRoot.XML.m.r = KvPoolPreset;"
                                                "SET KvPoolBig = Body.m.v;"}}],
         "input": "readStore"},
        {"name": "reads", "nodes": [
            {"name": "read", "class": "KvPoolNode",
             "attributes": {"KvPoolExpression": "SET OutputRoot.XML.m.r = KvPoolPreset;"}},
            {"name": "readOut", "class": "OutputNode", "attributes": {"directory": "out/read"}}],
         "wires": [{"from": "read.out", "to": "readOut"}], "input": "read"}]})
    with Server("--maxmemory-policy", "noeviction", workdir=WORK) as server:
        server.command("SET", "KvPoolPreset", "before the limit")
        server.command("CONFIG", "SET", "maxmemory", "1")
        result = kvflow("run", flow, "writes=" + message, "twoWrites=" + message,
                        "readThenWrite=" + message, "reads=" + message, "--backend", server.url)
        expect_equal(result.returncode, 0, "exit status; stderr: " + result.stderr)
        expect("8 (the pool is full): 3" in result.stdout, "summary:\n" + result.stdout)
        expect("<r>before the limit</r>" in read("out/read/message-000001.xml"),
               "reading goes on")
        expect_equal(server.command("EXISTS", "KvPoolBig", "KvPoolBig2"), 0, "nothing stored")
        full = kvpool("--backend", server.url, "set", "KvPoolOther", "x")
        expect_equal(full.returncode, 1, "kvpool set")
        expect("the pool is full" in full.stderr, "kvpool set: " + full.stderr)


@case
def redis_wrong_password_is_refused_before_a_run_and_never_shown():
    """A password the server refuses: kvflow check and run say so and send
    nothing, kvpool fails; the right one goes through, and a password given
    with --backend is gone from the process list once the tool runs. A run
    whose server dies before the first message does not end as done."""
    message = write_message("m.xml", "<m><v>1</v></m>")
    flow = counting_flow("counting.json")
    with Server("--requirepass", "s3cret", workdir=WORK, password="s3cret") as server:
        wrong = "redis://:hunter2@127.0.0.1:%d" % server.port
        refusal = "redis 127.0.0.1:%d: AUTH refused: WRONGPASS" % server.port
        checked = kvflow("check", flow, "--backend", wrong)
        ran = kvflow("run", flow, message, "--backend", wrong)
        listed = kvpool("--backend", wrong, "list")
        for name, result in (("check", checked), ("run", ran), ("kvpool list", listed)):
            expect(result.returncode == 1 and refusal in result.stderr,
                   "%s: %d %s" % (name, result.returncode, result.stderr))
        expect("== kvflow summary" not in ran.stdout, "a run with the wrong password: " + ran.stdout)
        right = kvflow("run", flow, message, "--backend",
                       "redis://:s3cret@127.0.0.1:%d" % server.port,
                       "--before", "cat /proc/$PPID/cmdline > cmdline.out")
        expect_equal(outputs(right.stdout).get("through"), 1, "summary:\n" + right.stdout)
        expect("\0redis://:******@127.0.0.1" in read("cmdline.out"),
               "kvflow's process list: %r" % read("cmdline.out"))
        expect("warning: the password given with --backend" in right.stderr, right.stderr)
        # The server gone once the flows are built: no message reaches the pool.
        gone = kvflow("run", flow, message, "--repeat", "3", "--backend",
                      "redis://:s3cret@127.0.0.1:%d" % server.port,
                      "--before", "kill -9 %d" % server.process.pid)
        expect(gone.returncode == 2 and "every message failed with 5" in gone.stderr,
               "a run without its pool: %d %s" % (gone.returncode, gone.stderr))
        for text in (checked.stderr, ran.stderr, listed.stderr, right.stdout, right.stderr,
                     gone.stderr, read("cmdline.out"), read("/tmp/KvPool.log")):
            expect("hunter2" not in text and "s3cret" not in text, "a password shown:\n" + text)


@case
def redis_malformed_backend_is_refused_at_node_creation():
    flow = counting_flow("counting.json")
    for backend, timeout, problem in [
            ("redis://:hunter2@cache:", None,
             'KVPOOL_BACKEND "redis://:***@cache:": port "" is not a number'),
            ("redis-sentinel://127.0.0.1:1", None, "no MASTER name after the sentinels"),
            ("redis://127.0.0.1:6379", {"KVPOOL_REDIS_TIMEOUT_MS": "soon"},
             'KVPOOL_REDIS_TIMEOUT_MS "soon"'),
            ("redis://127.0.0.1:6379", {"KVPOOL_REDIS_TLS_CA": "/etc/ssl/certs"},
             "KVPOOL_REDIS_TLS_CA is set, but KVPOOL_BACKEND names redis 127.0.0.1:6379 without TLS"),
            ("rediss://127.0.0.1", {"KVPOOL_REDIS_TLS_KEY": "/tmp/k.pem"},
             "KVPOOL_REDIS_TLS_KEY is set without KVPOOL_REDIS_TLS_CERT")]:
        env = environment(**timeout) if timeout else None
        result = kvflow("check", flow, "--backend", backend, env=env)
        expect_equal(result.returncode, 1, "kvflow check with %s" % backend)
        expect("CONFIGURATION 17 VTRL-KvPool KvPool:421 createNodeContext" in result.stderr and
               problem in result.stderr, "the exception names the problem:\n" + result.stderr)
        expect("hunter2" not in result.stderr, "the password shown:\n" + result.stderr)
        expect_no_pool("after a refused backend")


@case
def redis_sentinel_fail_over_during_a_run():
    """Master, replica and three sentinels; the master is killed while a
    flow runs: the sentinels promote the replica and the flow goes on there.
    Messages in the gap fail with 5; none hangs, none is lost silently."""
    flow = counting_flow("counting.json")
    message = write_message("m.xml", "<m><v>9</v></m>")
    total = 700
    servers = []
    try:
        master = Server(workdir=WORK)
        servers.append(master)
        replica = Server("--replicaof", "127.0.0.1", str(master.port), workdir=WORK)
        servers.append(replica)
        wait_until("the replica in sync",
                   lambda: "master_link_status:up" in replica.command("INFO", "replication"), 20)
        sentinels = []
        for _ in range(3):
            sentinels.append(Server(workdir=WORK, sentinel_of=(master.port, "pool")))
            servers.append(sentinels[-1])
        for sentinel in sentinels:
            wait_until("each sentinel to know the others and the replica",
                       lambda: len(sentinel.command("SENTINEL", "sentinels", "pool")) == 2 and
                       len(sentinel.command("SENTINEL", "replicas", "pool")) == 1, 30)
        backend = "redis-sentinel://%s/pool" % ",".join(
            "127.0.0.1:%d" % s.port for s in sentinels)
        feed = subprocess.Popen(
            [tool("kvflow"), "run", flow, message, "--repeat", str(total), "--interval", "10",
             "--backend", backend],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=WORK,
            env=environment(KVPOOL_REDIS_TIMEOUT_MS="200", KVPOOL_TRACE="off"))
        try:
            wait_until("50 messages through", lambda: master.calls("set") >= 50, 60)
            before = master.calls("set")
            master.kill()
            wait_until("the replica promoted",
                       lambda: replica.command("ROLE")[0] == "master", 30)
            stdout, stderr = feed.communicate(timeout=180)
        finally:
            if feed.poll() is None:
                feed.kill()
        expect_equal(feed.returncode, 0, "exit status; stderr: " + stderr)
        counted = outputs(stdout)
        expect_equal(counted.get("through", 0) + counted.get("failed", 0), total,
                     "every message went through or failed:\n" + stdout)
        expect_equal(sum(failures_of(stdout, 5).values()), counted.get("failed", 0),
                     "every failure is 5:\n" + stdout)
        expect(counted.get("through", 0) >= before + 20,
               "messages went through on the new master:\n" + stdout)
        expect_equal(replica.command("GET", "KvPoolLast"), "9", "stored on the new master")
    finally:
        for server in reversed(servers):
            server.kill()


@case
def redis_snapshot_moves_from_shared_memory_to_redis_and_back():
    """kvpool save on shared memory, load into Redis (refused while Redis
    holds keys), flows read it there, save from Redis, load into shared
    memory: the same records at every step."""
    orders_flow, shipments_flow = split_demo(copy_example("shipping"))
    first = kvflow("run", orders_flow, "--then", tool("kvpool") + " save")
    expect_equal(first.returncode, 0, "orders on shared memory; stderr: " + first.stderr)
    expect_no_pool("after the shared-memory run")
    with Server(workdir=WORK) as server:
        backend = ["--backend", server.url]
        env = environment(KVPOOL_REDIS_PREFIX="shop:")
        loaded = kvpool(*backend, "load", env=env)
        expect_equal(loaded.returncode, 0, "load into Redis: " + loaded.stderr)
        expect("loaded 5 records" in loaded.stdout, loaded.stdout)
        expect_equal(server.command("GET", "shop:KvPoolCity"), "Leeds", "under the prefix")
        again = kvpool(*backend, "load", env=env)
        expect_equal(again.returncode, 1, "a second load")
        expect("the pool holds keys" in again.stderr, again.stderr)
        labelled = kvflow("run", shipments_flow, *backend, env=env)
        expect("<City>Leeds</City>" in labelled.stdout, "labelled from Redis:\n" + labelled.stdout)
        saved = kvpool(*backend, "save", env=env)
        expect("saved 6 records" in saved.stdout, saved.stdout + saved.stderr)
        verified = kvpool("verify", "--snapshot")
        expect_equal(verified.returncode, 0, "the saved snapshot: " + verified.stdout)
        listing = kvpool(*backend, "list", env=env).stdout
    back = kvflow("run", os.path.join(copy_flows(), "counter.json"), "-", "--before",
                  tool("kvpool") + " load", "--then", tool("kvpool") + " list",
                  stdin="<m><v>x</v></m>")
    expect_equal(back.returncode, 0, "back on shared memory; stderr: " + back.stderr)
    expect("loaded 6 records" in back.stdout, back.stdout)
    # kvpool list's lines, in pool order: the loaded records, then the one
    # the message stored.
    shared = [line for line in back.stdout.splitlines() if line.startswith("KvPool")]
    expect_equal(shared, listing.splitlines() + ["KvPoolLast        x"],
                 "the records back on shared memory")


@case
def redis_kvpool_commands_under_a_prefix():
    """kvpool on Redis sees and changes only the keys under its prefix;
    verify names keys no node can read, and a store leaves them as they are;
    remove needs --force."""
    with Server(workdir=WORK) as server:
        server.command("SET", "other:KvPoolA", "not ours")
        server.command("RPUSH", "shop:KvPoolList", "x")
        server.command("HSET", "shop:KvPoolHash", "f", "v")
        shop = environment(KVPOOL_BACKEND=server.url, KVPOOL_REDIS_PREFIX="shop:")
        expect_equal(kvpool("set", "KvPoolA", "one", env=shop).returncode, 0, "set")
        expect_equal(kvpool("set", "KvPoolB", "two", env=shop).returncode, 0, "set")
        onto = kvpool("set", "KvPoolHash", "three", env=shop)
        expect_equal(onto.returncode, 1, "set onto a hash")
        expect("KvPoolHash: WRONGTYPE the key holds a hash" in onto.stderr, onto.stderr)
        expect_equal(server.command("HGET", "shop:KvPoolHash", "f"), "v", "the hash kept")
        expect_equal(kvpool("get", "KvPoolA", env=shop).stdout, "one\n", "get")
        missing = kvpool("get", "KvPoolC", env=shop)
        expect_equal(missing.returncode, 1, "get of a missing key")
        status = kvpool("status", "--json", env=shop)
        facts = json.loads(status.stdout)
        expect_equal((facts["keys"], facts["prefix"], facts["answeredBy"]),
                     (4, "shop:", "127.0.0.1:%d" % server.port), "status --json")
        listing = kvpool("list", env=shop)
        expect_equal(listing.stdout, "KvPoolA     one\nKvPoolB     two\n", "list:\n" + listing.stderr)
        expect("2 keys hold no string and are left out" in listing.stderr, listing.stderr)
        verified = kvpool("verify", env=shop)
        expect_equal(verified.returncode, 1, "verify with a list under the prefix")
        expect('key "KvPoolList" holds no string' in verified.stdout, verified.stdout)
        expect_equal(kvpool("delete", "KvPoolB", env=shop).returncode, 0, "delete")
        refused = kvpool("remove", env=shop)
        expect_equal(refused.returncode, 1, "remove without --force")
        expect("(3 keys) and cannot be undone; add --force" in refused.stderr, refused.stderr)
        removed = kvpool("remove", "--force", env=shop)
        expect("deleted 3 keys" in removed.stdout, removed.stdout + removed.stderr)
        expect_equal(server.command("KEYS", "*"), ["other:KvPoolA"], "only the prefix's keys went")
        unsupported = kvpool("watch", env=shop)
        expect_equal(unsupported.returncode, 1, "watch on Redis")


@case
def redis_the_pool_is_its_prefix_and_kvpool_keys_alone():
    """The pool's keys are the prefix followed by KvPool: another
    application's keys in the same database and a pool under a longer
    prefix are never listed or removed, and a key that is no pool key is
    refused. A server that evicts keys is warned of; list --json keeps every
    byte and carries no control character."""
    with Server("--maxmemory-policy", "allkeys-lru", workdir=WORK) as server:
        server.command("SET", "session:1", "theirs")
        server.command("HSET", "cart", "item", "1")
        server.command("RPUSH", "queue", "job")
        server.command("SET", "shop:eu:KvPoolX", "eu")
        server.command("SET", "KvPoolBad", b"\xff\xc2\x9b\\")
        plain = environment(KVPOOL_BACKEND=server.url)
        refused = kvpool("set", "session:2", "x", env=plain)
        expect(refused.returncode == 1 and 'key "session:2" is no pool key' in refused.stderr,
               "set of another key: " + refused.stderr)
        expect_equal(kvpool("set", "KvPoolA", "a", env=plain).returncode, 0, "set")
        listing = kvpool("list", "--json", env=plain)
        expect_equal(json.loads(listing.stdout)["records"],
                     [{"key": "KvPoolA", "value": "a"},
                      {"key": "KvPoolBad", "value": "\\xff\u009b\\\\"}], "list --json")
        expect("\\u009b" in listing.stdout and "\u009b" not in listing.stdout,
               "list --json escapes the C1 control: %r" % listing.stdout)
        status = kvpool("status", env=plain)
        expect("maxmemory-policy is allkeys-lru: when its memory is full it deletes keys" in
               status.stderr and "(allkeys-lru: evicts pool records)" in status.stdout,
               "status on an evicting server:\n" + status.stdout + status.stderr)
        removed = kvpool("remove", "--force", env=plain)
        expect("deleted 2 keys" in removed.stdout, removed.stdout + removed.stderr)
        shop = environment(KVPOOL_BACKEND=server.url, KVPOOL_REDIS_PREFIX="shop:")
        expect_equal(kvpool("set", "KvPoolS", "s", env=shop).returncode, 0, "set under shop:")
        removed = kvpool("remove", "--force", env=shop)
        expect("deleted 1 key " in removed.stdout, removed.stdout + removed.stderr)
        expect_equal(sorted(server.command("KEYS", "*")),
                     ["cart", "queue", "session:1", "shop:eu:KvPoolX"], "what the pools left")


def bulk(text):
    return b"$%d\r\n%s\r\n" % (len(text), text)


@case
def redis_server_texts_are_escaped_and_passwords_never_shown():
    """A hostile server's INFO texts reach the terminal escaped; a password
    in --backend is gone from kvpool's process list while it works, one in a
    URL typed wrong is never shown, and --backend-file reads the URL."""
    answers = {"AUTH": b"+OK\r\n", "SCRIPT": bulk(b"ab"), "DBSIZE": b":0\r\n",
               "SCAN": b"*2\r\n$1\r\n0\r\n*0\r\n",
               "INFO server": bulk(b"redis_version:7.0\x1b]0;owned\x07\r\n"),
               "INFO memory": bulk(b"used_memory:1\r\nused_memory_human:1\xc2\x9b2J\r\n"
                                   b"maxmemory:0\r\nmaxmemory_policy:noeviction\r\n")}
    with FakeServer(answers, held="INFO server") as server:
        url = "redis://app:hunter2@127.0.0.1:%d" % server.port
        status = subprocess.Popen([tool("kvpool"), "--backend", url, "status"], cwd=WORK,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            expect(server.asked.wait(10), "kvpool never asked the server")
            with open("/proc/%d/cmdline" % status.pid, "rb") as f:
                listed = f.read()
        finally:
            server.release()
            stdout, stderr = status.communicate(timeout=60)
        expect(b"hunter2" not in listed and b"\0redis://app:*******@127.0.0.1" in listed,
               "kvpool's process list: %r" % listed)
        expect(status.returncode == 0 and b"Redis 7.0\\x1b]0;owned\\x07" in stdout and
               b"1\\xc2\\x9b2J used" in stdout and b"\x1b" not in stdout + stderr and
               b"\xc2\x9b" not in stdout + stderr, "status: %r %r" % (stdout, stderr))
        with open(os.path.join(WORK, "backend.url"), "w") as f:
            f.write(url + "\n")
        from_file = kvpool("--backend-file", "backend.url", "status")
        expect(from_file.returncode == 0 and "answered by:    127.0.0.1:%d" % server.port in
               from_file.stdout and "may be read by users other than its owner" in from_file.stderr,
               "--backend-file: " + from_file.stdout + from_file.stderr)
    flow = counting_flow("counting.json")
    for typed in ("redis:/app:hunter2@127.0.0.1:1", "redis//app:hunter2@127.0.0.1:1",
                  "redis://:hunter2"):
        checked = kvflow("check", flow, "--backend", typed)
        listed = kvpool("--backend", typed, "list")
        for result in (checked, listed):
            expect(result.returncode != 0 and "***" in result.stderr and
                   "hunter2" not in result.stdout + result.stderr,
                   "%s: %d %s" % (typed, result.returncode, result.stderr))


def make_certificates(folder):
    """A throwaway authority and a certificate for localhost and 127.0.0.1
    signed by it, made with the openssl tool; the key files mode 0600."""
    os.makedirs(folder, exist_ok=True)
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    for name in ("ca", "server"):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", name + ".key")
        os.chmod(os.path.join(folder, name + ".key"), 0o600)
    openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=KvPool Test CA")
    openssl("req", "-new", "-key", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    return {name: os.path.join(folder, name) for name in ("ca.crt", "server.crt", "server.key")}


@case
def redis_over_tls_with_the_tools_alone():
    """A server that speaks TLS alone, reached by kvflow and kvpool with
    settings and nothing else: the trusted authority lets a run and a
    listing through; without it nothing is sent and the reason names the
    certificate; unchecked, every node made says so with event 22."""
    files = make_certificates(os.path.join(WORK, "tls"))
    tls_port = free_port()
    flow = counting_flow("counting.json")
    message = write_message("m.xml", "<m><v>over TLS</v></m>")
    with Server("--tls-port", str(tls_port), "--tls-cert-file", files["server.crt"],
                "--tls-key-file", files["server.key"], "--tls-ca-cert-file", files["ca.crt"],
                "--tls-auth-clients", "no", workdir=WORK) as server:
        backend = "rediss://localhost:%d" % tls_port
        trusted = environment(KVPOOL_REDIS_TLS_CA=files["ca.crt"])
        ran = kvflow("run", flow, message, "--backend", backend, env=trusted)
        expect_equal(outputs(ran.stdout).get("through"), 1, "run: " + ran.stdout + ran.stderr)
        expect_equal(server.command("GET", "KvPoolLast"), "over TLS", "stored over TLS")
        listed = kvpool("--backend", backend, "list", env=trusted)
        expect_equal(listed.stdout, "KvPoolLast  over TLS\n", "list: " + listed.stderr)
        untrusted = kvflow("check", flow, "--backend", backend)
        expect(untrusted.returncode == 1 and "rediss localhost:%d: the server's certificate is "
               "not trusted (subject CN=localhost, issuer CN=KvPool Test CA" % tls_port in
               untrusted.stderr, "check without the authority: " + untrusted.stderr)
        unchecked = kvflow("run", flow, message, "--repeat", "2", "--processes", "2",
                           "--backend", backend, env=environment(KVPOOL_REDIS_TLS_VERIFY="off"))
        warned = "KVPOOL_REDIS_TLS_VERIFY=off: the certificate of %s is not checked" % (
            "rediss localhost:%d" % tls_port)
        expect(unchecked.returncode == 0 and "  22 (pool on Redis over TLS without a "
               "certificate check): 2" in unchecked.stdout and warned in read(TRACE),
               "run unchecked: " + unchecked.stdout + unchecked.stderr)
