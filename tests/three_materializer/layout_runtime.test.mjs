// The layout runtime, evaluated the way the materializer prepares it (export keywords dropped), in
// this realm so that results compare structurally. Run with `node --test`.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { LAYOUT_RUNTIME_SOURCE } from "../../src/three_materializer/layout_runtime.mjs";

const NAMES = [
  "VERSION", "LIMITS", "clone", "isObject", "toNumber", "clamp", "lerp", "makeVector", "Vector3", "Matrix4",
  "Euler", "Quaternion", "Box3", "Ray", "getLimits", "collectObjects", "selectableObjects", "ensureTransform",
  "setObjectPosition", "getObjectPosition", "estimateVertices", "createDiagnostics", "gridPositions",
  "circlePositions", "stackPositions", "layout", "makeSeededRandom", "smoothstep", "hashNoise", "valueNoise3D",
  "noise", "force", "physics", "sanitizeLogs", "createThreeLayoutTools", "normalizeThreeSolverResult",
];

function loadRuntime() {
  const body = LAYOUT_RUNTIME_SOURCE.replaceAll("export function ", "function ");
  return new Function(body + "\nreturn { " + NAMES.join(", ") + " };")();
}

const rt = loadRuntime();

function close(actual, expected, message) {
  assert.ok(Math.abs(actual - expected) < 1e-9, (message || "") + " " + actual + " != " + expected);
}

function closeVector(actual, expected) {
  close(actual.x, expected.x, "x");
  close(actual.y, expected.y, "y");
  close(actual.z, expected.z, "z");
}

test("the runtime file carries the body between the 48-character header and the footer", () => {
  const text = readFileSync(new URL("../../src/three_materializer/layout_runtime.mjs", import.meta.url), "utf8");
  const header = "export const LAYOUT_RUNTIME_SOURCE = String.raw`";
  assert.equal(header.length, 48);
  assert.ok(text.startsWith(header));
  assert.ok(text.endsWith("`;\n"));
  assert.equal(text.slice(header.length, text.lastIndexOf("`;")), LAYOUT_RUNTIME_SOURCE);
  assert.equal(rt.VERSION, "three-layout-code-v1");
});

test("every export in the body is a function declaration, so the classic script stays valid", () => {
  const exports = LAYOUT_RUNTIME_SOURCE.match(/^\s*export\s+\S+/gm) || [];
  assert.ok(exports.length > 0);
  for (const found of exports) assert.equal(found.trim(), "export function");
});

test("toNumber converts like the language and falls back only for non-finite outcomes", () => {
  const cases = [
    [null, 5, 0], [undefined, 5, 5], [false, 5, 0], [true, 5, 1], ["", 5, 0], ["2.5", 5, 2.5],
    ["abc", 5, 5], [Infinity, 5, 5], [NaN, 7, 7], [3, 5, 3], [[], 5, 0], [{}, 5, 5],
  ];
  for (const [value, fallback, expected] of cases) assert.equal(rt.toNumber(value, fallback), expected, String(value));
});

test("makeVector reads arrays and objects over a base and copies the base otherwise", () => {
  assert.deepEqual(rt.makeVector([1, "2"]), { x: 1, y: 2, z: 0 });
  assert.deepEqual(rt.makeVector({ x: 4, z: "bad" }, { x: 9, y: 8, z: 7 }), { x: 4, y: 8, z: 7 });
  assert.deepEqual(rt.makeVector("text", { x: 1, y: 2, z: 3 }), { x: 1, y: 2, z: 3 });
  assert.deepEqual(rt.makeVector(null), { x: 0, y: 0, z: 0 });
  assert.equal(rt.clone(undefined), undefined);
  assert.deepEqual(rt.clone({ a: 1, f() {}, u: undefined }), { a: 1 });
  assert.equal(rt.clamp(5, 0, 2), 2);
  assert.equal(rt.lerp(2, 4, 0.25), 2.5);
});

test("Vector3 arithmetic mutates, returns the vector and treats missing arguments as zero", () => {
  const v = new rt.Vector3(1, 2, 3);
  assert.equal(v.add([1, 1, 1]).sub({ x: 1 }).multiplyScalar(2), v);
  assert.deepEqual(v.toArray(), [2, 6, 8]);
  assert.deepEqual(v.divideScalar(0).toJSON(), { x: 2, y: 6, z: 8 });
  assert.deepEqual(new rt.Vector3(1, 0, 0).cross({ x: 0, y: 1, z: 0 }).toJSON(), { x: 0, y: 0, z: 1 });
  assert.equal(new rt.Vector3(3, 4, 0).length(), 5);
  assert.deepEqual(new rt.Vector3().normalize().toJSON(), { x: 0, y: 0, z: 0 });
  assert.equal(new rt.Vector3(1, 2, 2).distanceTo([0, 0, 0]), 3);
  assert.deepEqual(new rt.Vector3(0, 0, 0).lerp({ x: 10 }, 2).toJSON(), { x: 10, y: 0, z: 0 });
  assert.deepEqual(new rt.Vector3(1, 2, 3).set(undefined, 5).toJSON(), { x: 1, y: 5, z: 3 });
  assert.deepEqual(new rt.Vector3(1, 2, 3).copy({ y: 9 }).toJSON(), { x: 1, y: 9, z: 3 });
  assert.equal(new rt.Vector3(1, 2, 3).dot(), 0);
});

test("matrices compose translation, rotation and scale column-major", () => {
  const translated = new rt.Vector3(1, 1, 1).applyMatrix4(new rt.Matrix4().makeTranslation(1, 2, 3));
  assert.deepEqual(translated.toJSON(), { x: 2, y: 3, z: 4 });
  const scaled = new rt.Vector3(1, 1, 1).applyMatrix4(new rt.Matrix4().makeScale(2));
  assert.deepEqual(scaled.toJSON(), { x: 2, y: 1, z: 1 });
  const turn = new rt.Matrix4().makeRotationFromEuler(new rt.Euler(0, 0, Math.PI / 2));
  closeVector(new rt.Vector3(1, 0, 0).applyMatrix4(turn), { x: 0, y: 1, z: 0 });
  const both = new rt.Matrix4().makeTranslation(5, 0, 0).multiply(new rt.Matrix4().makeScale(2, 2, 2));
  assert.deepEqual(new rt.Vector3(1, 0, 0).applyMatrix4(both).toJSON(), { x: 7, y: 0, z: 0 });
  const copy = new rt.Matrix4().copy({});
  assert.deepEqual(copy.toJSON(), new rt.Matrix4().toJSON());
  assert.deepEqual(new rt.Vector3(1, 2, 3).applyMatrix4({}).toJSON(), { x: 1, y: 2, z: 3 });
});

test("quaternions from Euler angles follow the XYZ and YXZ forms and multiply as Hamilton products", () => {
  const q = new rt.Quaternion().setFromEuler({ x: 0.3, y: 0.2, z: 0.1 });
  const [c1, c2, c3] = [Math.cos(0.15), Math.cos(0.1), Math.cos(0.05)];
  const [s1, s2, s3] = [Math.sin(0.15), Math.sin(0.1), Math.sin(0.05)];
  close(q.z, c1 * c2 * s3 + s1 * s2 * c3);
  close(q.w, c1 * c2 * c3 - s1 * s2 * s3);
  const yxz = new rt.Quaternion().setFromEuler({ x: 0.3, y: 0.2, z: 0.1, order: "YXZ" });
  close(yxz.z, c1 * c2 * s3 - s1 * s2 * c3);
  const i = new rt.Quaternion(1, 0, 0, 0);
  assert.deepEqual(i.multiply(new rt.Quaternion(0, 1, 0, 0)).toJSON(), { x: 0, y: 0, z: 1, w: 0 });
  assert.deepEqual(new rt.Quaternion(0, 0, 0, 2).normalize().toJSON(), { x: 0, y: 0, z: 0, w: 1 });
  assert.deepEqual(new rt.Euler().toJSON(), { x: 0, y: 0, z: 0, order: "XYZ" });
});

test("boxes start empty and rays find the closest point in front of their origin", () => {
  const empty = new rt.Box3();
  assert.deepEqual(empty.getCenter().toJSON(), { x: 0, y: 0, z: 0 });
  assert.deepEqual(empty.getSize().toJSON(), { x: 0, y: 0, z: 0 });
  const box = new rt.Box3().setFromPoints([[0, 0, 0], { x: 2, y: 4, z: -2 }]);
  assert.deepEqual(box.getCenter().toJSON(), { x: 1, y: 2, z: -1 });
  assert.ok(box.containsPoint([2, 4, -2]));
  assert.ok(!box.containsPoint([2.1, 0, 0]));
  const ray = new rt.Ray([0, 0, 0], [0, 0, -5]);
  assert.deepEqual(ray.direction.toJSON(), { x: 0, y: 0, z: -1 });
  assert.deepEqual(ray.closestPointToPoint([1, 1, -3]).toJSON(), { x: 0, y: 0, z: -3 });
  assert.deepEqual(ray.closestPointToPoint([0, 0, 3]).toJSON(), { x: 0, y: 0, z: 0 });
});

test("grid, circle and stack positions match their documented first positions", () => {
  assert.deepEqual(rt.gridPositions(0), []);
  const grid = rt.gridPositions(5);
  assert.equal(grid.length, 5);
  closeVector(grid[0], { x: -1.6, y: 0, z: -0.8 });
  closeVector(grid[3], { x: -1.6, y: 0, z: 0.8 });
  const circle = rt.circlePositions(4);
  closeVector(circle[0], { x: 1.5, y: 0, z: 0 });
  closeVector(circle[1], { x: 0, y: 0, z: 1.5 });
  closeVector(rt.circlePositions(4, { axis: "z" })[1], { x: 0, y: 1.5, z: 0 });
  assert.deepEqual(rt.stackPositions(3), [{ x: 0, y: 0, z: 0 }, { x: 0, y: 1.25, z: 0 }, { x: 0, y: 2.5, z: 0 }]);
});

test("collectObjects walks groups depth first and the apply functions skip groups", () => {
  const scene = {
    objects: [
      { id: "a" },
      { id: "g", kind: "group", children: [{ id: "b" }, 7, { id: "c", kind: "group", children: [{ id: "d" }] }] },
      null,
      { id: "e" },
    ],
  };
  assert.deepEqual(rt.collectObjects(scene).map((o) => o.id), ["a", "g", "b", "c", "d", "e"]);
  assert.deepEqual(rt.selectableObjects(scene).map((o) => o.id), ["a", "b", "d", "e"]);
  rt.layout.applyStack(scene);
  assert.deepEqual(scene.objects[3].transform.position, { x: 0, y: 3.75, z: 0 });
  assert.equal(scene.objects[1].transform, undefined);
  assert.throws(() => rt.layout.applyGrid(null), TypeError);
});

test("ensureTransform fills missing parts and keeps a numeric scale", () => {
  const object = { transform: { scale: 2, rotation: "bad" } };
  rt.setObjectPosition(object, [1, 2, 3]);
  assert.deepEqual(object.transform, { scale: 2, rotation: { x: 0, y: 0, z: 0 }, position: { x: 1, y: 2, z: 3 } });
  assert.deepEqual(rt.getObjectPosition({}), { x: 0, y: 0, z: 0 });
  assert.equal(rt.estimateVertices({ kind: "mesh", geometry: { vertexCount: 10.6 } }), 11);
  assert.equal(rt.estimateVertices({ kind: "gltf", mesh: { vertexCount: -4 } }), 0);
  assert.equal(rt.estimateVertices({ kind: "light", geometry: { vertexCount: 9 } }), 0);
});

test("fitCameraToObjects frames the objects, or the origin at distance 2.2 when there are none", () => {
  const empty = rt.layout.fitCameraToObjects({ objects: [] });
  assert.equal(empty.camera.type, "perspective");
  assert.deepEqual(empty.camera.target, { x: 0, y: 0, z: 0 });
  closeVector(empty.camera.position, { x: 0, y: 0.77, z: 2.2 });
  const scene = {
    camera: { type: "orthographic" },
    objects: [{ transform: { position: { x: -2, y: 0, z: 0 } } }, { transform: { position: { x: 4, y: 2, z: 0 } } }],
  };
  rt.layout.fitCameraToObjects(scene, { offsetX: 1 });
  assert.equal(scene.camera.type, "orthographic");
  assert.deepEqual(scene.camera.target, { x: 1, y: 1, z: 0 });
  closeVector(scene.camera.position, { x: 2, y: 1 + 6 * 2.2 * 0.35, z: 6 * 2.2 });
});

// The published mulberry32, seeded with 32-bit FNV-1a, as a reference for the runtime's generator.
function referenceRandom(seedText) {
  let h = 2166136261;
  for (let i = 0; i < seedText.length; i++) h = Math.imul(h ^ seedText.charCodeAt(i), 16777619);
  let a = h >>> 0;
  return function () {
    let t = (a += 0x6d2b79f5);
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test("seeded random numbers repeat per seed, follow mulberry32 and default to three-agent", () => {
  const ours = rt.makeSeededRandom("galaxy");
  const reference = referenceRandom("galaxy");
  for (let i = 0; i < 1000; i++) assert.equal(ours(), reference());
  const unseeded = rt.makeSeededRandom();
  const named = rt.makeSeededRandom("three-agent");
  for (let i = 0; i < 10; i++) {
    const value = unseeded();
    assert.equal(value, named());
    assert.ok(value >= 0 && value < 1);
  }
  assert.notEqual(rt.makeSeededRandom(1)(), rt.makeSeededRandom(2)());
});

test("value noise hits the hashed lattice values and stays within -1 and 1", () => {
  assert.equal(rt.valueNoise3D("s", 2, 3, 4), rt.hashNoise("s", 2, 3, 4));
  assert.equal(rt.hashNoise("s", 2.7, 3.1, 4.9), rt.hashNoise("s", 2, 3, 4));
  const field = rt.noise.create3D();
  for (let i = 0; i < 50; i++) {
    const value = field(i * 0.37, i * 0.11, -i * 0.23);
    assert.ok(value >= -1 && value <= 1);
    assert.equal(value, rt.noise.simplex3D("three-agent", i * 0.37, i * 0.11, -i * 0.23));
  }
  assert.equal(rt.smoothstep(0.5), 0.5);
});

test("force placement is reproducible, ignores links to missing ids and handles no nodes", () => {
  const nodes = [{ id: "a" }, { id: "b", position: [1, 0, 0] }, { id: "c" }];
  const first = rt.force.solve(nodes, [], { iterations: 50 });
  assert.deepEqual(rt.force.solve(nodes, [], { iterations: 50 }), first);
  assert.deepEqual(rt.force.solve(nodes, [{ source: "a", target: "zz" }], { iterations: 50 }), first);
  assert.notDeepEqual(rt.force.solve(nodes, [{ source: "a", target: "c", distance: 0.1 }], { iterations: 50 }), first);
  assert.deepEqual(rt.force.solve([], []), []);
  assert.deepEqual(rt.force.solve([{}]).map((n) => n.id), ["0"]);
  const scene = { objects: [{ id: "x" }, { id: "y" }] };
  rt.force.apply(scene, { iterations: 10 });
  assert.notDeepEqual(scene.objects[0].transform.position, scene.objects[1].transform.position);
  const detached = rt.force.apply;
  assert.throws(() => detached(scene));
});

test("falling bodies step under gravity, bounce on the floor and leave static ones alone", () => {
  const [still, bounced] = rt.physics.stepBodies(
    [{ id: "s", type: "static", position: [0, -5, 0] }, { id: "d", position: [0, -1.99, 0], velocity: [0, -3, 0] }],
    { dt: 0.1 });
  assert.deepEqual(still.position, { x: 0, y: -5, z: 0 });
  assert.equal(still.id, "s");
  assert.equal(bounced.position.y, -2);
  close(bounced.velocity.y, (3 + 0.981) * 0.45);
  assert.deepEqual(rt.physics.stepBodies(), []);
});

test("keyframe simulation samples bodies every few frames and records the step count", () => {
  const scene = {
    dur: 12,
    canvas: { fps: 30 },
    objects: [{ id: "ball", physics: { type: "dynamic" } }, { id: "floor", physics: { type: "static" } }, { id: "x" }],
  };
  const keyframes = rt.physics.solveKeyframes(scene, {});
  assert.deepEqual(keyframes.map((k) => k.frame), [0, 3, 6, 9, 12]);
  assert.ok(keyframes.every((k) => k.objectId === "ball"));
  assert.ok(keyframes[4].transform.position.y < 0);
  assert.equal(scene.metadata.simulationSteps, 12);
});

test("diagnostics count objects and name every exceeded limit in order", () => {
  const objects = [];
  for (let i = 0; i < 501; i++) objects.push({ id: "o" + i, kind: "particles", particleCount: 400, physics: {} });
  const diagnostics = rt.createDiagnostics({ objects, compositeLayer: "foreground", metadata: { physicsSteps: 4000 } }, {}, ["w"]);
  assert.deepEqual(diagnostics.errors, [
    "too_many_objects:501", "too_many_particles:200400", "too_many_physics_bodies:501", "too_many_simulation_steps:4000",
  ]);
  assert.deepEqual(diagnostics.warnings, ["w", "foreground_composite_is_v2_only"]);
  assert.equal(rt.getLimits({ limits: { maxObjects: 2 } }).maxObjects, 2);
  assert.equal(rt.getLimits().maxObjects, 500);
});

test("solver results: a three_scene replaces the scene, other forms keep or extend it", () => {
  const input = { scene: { type: "three_scene", objects: [{ id: "a" }] }, mode: "layout", startedAt: Date.now() };
  const replaced = rt.normalizeThreeSolverResult(
    { type: "three_scene", objects: [], keyframes: [1], warnings: ["x"] }, input, []);
  assert.deepEqual(Object.keys(replaced), ["version", "mode", "scene", "keyframes", "diagnostics", "warnings", "logs"]);
  assert.deepEqual(replaced.scene.objects, []);
  assert.deepEqual(replaced.keyframes, []);
  assert.deepEqual(replaced.warnings, []);
  const kept = rt.normalizeThreeSolverResult(undefined, input, []);
  assert.deepEqual(kept.scene, input.scene);
  assert.notEqual(kept.scene, input.scene);
  const numeric = rt.normalizeThreeSolverResult(42, input, []);
  assert.deepEqual(numeric.warnings, ["solver_returned_non_object_result"]);
  assert.equal(numeric.diagnostics.warnings, numeric.warnings);
  const extended = rt.normalizeThreeSolverResult({ keyframes: [{ objectId: "a" }], warnings: [1] }, input, []);
  assert.deepEqual(extended.keyframes, [{ objectId: "a" }]);
  assert.deepEqual(extended.warnings, ["1"]);
  assert.equal(extended.mode, "layout");
  assert.ok(extended.diagnostics.durationMs >= 0);
  const foreground = rt.normalizeThreeSolverResult({ scene: { compositeLayer: "foreground" } }, input, []);
  assert.deepEqual(foreground.warnings, ["foreground_composite_is_v2_only"]);
});

test("a result over the limits throws the limit error naming the count", () => {
  const objects = [];
  for (let i = 0; i < 501; i++) objects.push({ id: "o" + i });
  assert.throws(() => rt.normalizeThreeSolverResult({ scene: { objects } }, {}, []),
    { message: "solver_result_exceeds_limits:too_many_objects:501" });
});

test("logs keep at most 100 lines of 1,000 characters and 16,000 characters in all", () => {
  const logs = [];
  const tools = rt.createThreeLayoutTools({}, logs);
  assert.deepEqual(Object.keys(tools), [
    "Vector3", "Matrix4", "Euler", "Quaternion", "Box3", "Ray", "math", "layout", "physics", "force", "noise",
    "clone", "clamp", "lerp", "toVector3", "collectObjects", "log",
  ]);
  tools.log("a", { b: 1 }, 2, undefined);
  assert.deepEqual(logs, ['a {"b":1} 2 undefined']);
  tools.log("x".repeat(2000));
  assert.equal(logs[1].length, 1000);
  for (let i = 0; i < 200; i++) tools.log("line " + i);
  assert.equal(logs.length, 100);
  assert.equal(logs[99], "line 97");
  assert.equal(rt.sanitizeLogs(logs).length, 100);
  const long = Array.from({ length: 20 }, () => "y".repeat(1000));
  assert.equal(rt.sanitizeLogs(long).length, 16);
  assert.equal(rt.sanitizeLogs(["z".repeat(5000)])[0].length, 1000);
});
