// The baseline of bench/materializer_bench.sh: Node evaluates the same assembled script as the
// worker, lets its promise jobs run, and prints the envelope the worker would write.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(process.argv[2], "utf8");
let envelope;
try {
  vm.runInThisContext(script);
  await new Promise((resolve) => setImmediate(resolve));
  const outcome = vm.runInThisContext("({ settled: __settled, result: __result, error: __failure })");
  if (outcome.settled !== true) envelope = { ok: false, error: "Three solver returned a promise that did not settle synchronously." };
  else if (typeof outcome.error === "string" && outcome.error) envelope = { ok: false, error: "Three solver failed: " + outcome.error };
  else envelope = { ok: true, result: outcome.result };
} catch (error) {
  envelope = { ok: false, error: "Three solver could not compile or start: " + String(error) };
}
process.stdout.write(JSON.stringify(envelope));
