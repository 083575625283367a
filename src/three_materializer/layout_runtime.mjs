export const LAYOUT_RUNTIME_SOURCE = String.raw`
// The layout runtime that 3D scene solvers run against (tag three-layout-code-v1).
//
// This text is evaluated in the same classic script as the solver, so every top-level name below
// is visible to solver code; the documented contract is the tools object. The materializer cuts
// the text out of the String.raw template around it and drops the export keyword in front of
// function declarations, so the body may use neither backticks nor dollar-brace sequences, and
// functions are the only declarations that may be exported. Only language built-ins are used: no
// host functions.

const VERSION = "three-layout-code-v1";

const LIMITS = {
  maxObjects: 500,
  maxMeshVertices: 250000,
  maxParticles: 150000,
  maxAnimationTracks: 1000,
  maxPhysicsBodies: 200,
  maxSimulationSteps: 3600,
  maxLogEntries: 100,
  maxLogChars: 16000,
};

// ---- Values -------------------------------------------------------------------------------------

export function clone(value) {
  if (value === null || value === undefined) return value;
  return JSON.parse(JSON.stringify(value));
}

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function toNumber(value, fallback) {
  const number = typeof value === "number" ? value : Number(value);
  return Number.isFinite(number) ? number : fallback;
}

export function clamp(value, min, max) {
  return Math.max(min, Math.min(max, value));
}

export function lerp(a, b, t) {
  return a + (b - a) * t;
}

export function makeVector(value, fallback) {
  const base = fallback || { x: 0, y: 0, z: 0 };
  if (Array.isArray(value)) {
    return { x: toNumber(value[0], base.x), y: toNumber(value[1], base.y), z: toNumber(value[2], base.z) };
  }
  if (isObject(value)) {
    return { x: toNumber(value.x, base.x), y: toNumber(value.y, base.y), z: toNumber(value.z, base.z) };
  }
  return { x: base.x, y: base.y, z: base.z };
}

// ---- Classes in the manner of a 3D kit ----------------------------------------------------------

const IDENTITY_ELEMENTS = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];

function matrixElements(matrix) {
  const elements = matrix && matrix.elements;
  if (!elements) return IDENTITY_ELEMENTS;
  return IDENTITY_ELEMENTS.map((fallback, index) => toNumber(elements[index], fallback));
}

class Vector3 {
  constructor(x, y, z) {
    this.x = toNumber(x, 0);
    this.y = toNumber(y, 0);
    this.z = toNumber(z, 0);
  }

  set(x, y, z) {
    this.x = toNumber(x, this.x);
    this.y = toNumber(y, this.y);
    this.z = toNumber(z, this.z);
    return this;
  }

  copy(v) {
    const source = makeVector(v, this);
    this.x = source.x;
    this.y = source.y;
    this.z = source.z;
    return this;
  }

  clone() {
    return new Vector3(this.x, this.y, this.z);
  }

  add(v) {
    const other = makeVector(v);
    this.x += other.x;
    this.y += other.y;
    this.z += other.z;
    return this;
  }

  sub(v) {
    const other = makeVector(v);
    this.x -= other.x;
    this.y -= other.y;
    this.z -= other.z;
    return this;
  }

  multiplyScalar(s) {
    const factor = toNumber(s, 1);
    this.x *= factor;
    this.y *= factor;
    this.z *= factor;
    return this;
  }

  divideScalar(s) {
    const divisor = toNumber(s, 1);
    if (divisor === 0) return this;
    this.x /= divisor;
    this.y /= divisor;
    this.z /= divisor;
    return this;
  }

  dot(v) {
    const other = makeVector(v);
    return this.x * other.x + this.y * other.y + this.z * other.z;
  }

  cross(v) {
    const other = makeVector(v);
    const x = this.y * other.z - this.z * other.y;
    const y = this.z * other.x - this.x * other.z;
    const z = this.x * other.y - this.y * other.x;
    this.x = x;
    this.y = y;
    this.z = z;
    return this;
  }

  lengthSq() {
    return this.x * this.x + this.y * this.y + this.z * this.z;
  }

  length() {
    return Math.sqrt(this.lengthSq());
  }

  normalize() {
    const length = this.length() || 1;
    this.x /= length;
    this.y /= length;
    this.z /= length;
    return this;
  }

  distanceToSquared(v) {
    const other = makeVector(v);
    const dx = this.x - other.x;
    const dy = this.y - other.y;
    const dz = this.z - other.z;
    return dx * dx + dy * dy + dz * dz;
  }

  distanceTo(v) {
    return Math.sqrt(this.distanceToSquared(v));
  }

  lerp(v, t) {
    const other = makeVector(v, this);
    const amount = clamp(toNumber(t, 0), 0, 1);
    this.x += (other.x - this.x) * amount;
    this.y += (other.y - this.y) * amount;
    this.z += (other.z - this.z) * amount;
    return this;
  }

  applyMatrix4(m) {
    const e = matrixElements(m);
    const x = this.x;
    const y = this.y;
    const z = this.z;
    const divisor = e[3] * x + e[7] * y + e[11] * z + e[15];
    const w = 1 / (divisor === 0 ? 1 : divisor);
    this.x = (e[0] * x + e[4] * y + e[8] * z + e[12]) * w;
    this.y = (e[1] * x + e[5] * y + e[9] * z + e[13]) * w;
    this.z = (e[2] * x + e[6] * y + e[10] * z + e[14]) * w;
    return this;
  }

  toArray() {
    return [this.x, this.y, this.z];
  }

  toJSON() {
    return { x: this.x, y: this.y, z: this.z };
  }
}

class Euler {
  constructor(x, y, z, order) {
    this.x = toNumber(x, 0);
    this.y = toNumber(y, 0);
    this.z = toNumber(z, 0);
    this.order = order || "XYZ";
  }

  set(x, y, z, order) {
    this.x = toNumber(x, this.x);
    this.y = toNumber(y, this.y);
    this.z = toNumber(z, this.z);
    this.order = order || this.order;
    return this;
  }

  clone() {
    return new Euler(this.x, this.y, this.z, this.order);
  }

  toJSON() {
    return { x: this.x, y: this.y, z: this.z, order: this.order };
  }
}

class Quaternion {
  constructor(x, y, z, w) {
    this.x = toNumber(x, 0);
    this.y = toNumber(y, 0);
    this.z = toNumber(z, 0);
    this.w = toNumber(w, 1);
  }

  set(x, y, z, w) {
    this.x = toNumber(x, this.x);
    this.y = toNumber(y, this.y);
    this.z = toNumber(z, this.z);
    this.w = toNumber(w, this.w);
    return this;
  }

  clone() {
    return new Quaternion(this.x, this.y, this.z, this.w);
  }

  normalize() {
    const norm = Math.sqrt(this.x * this.x + this.y * this.y + this.z * this.z + this.w * this.w) || 1;
    this.x /= norm;
    this.y /= norm;
    this.z /= norm;
    this.w /= norm;
    return this;
  }

  multiply(q) {
    const other = q || {};
    const bx = toNumber(other.x, 0);
    const by = toNumber(other.y, 0);
    const bz = toNumber(other.z, 0);
    const bw = toNumber(other.w, 1);
    const ax = this.x;
    const ay = this.y;
    const az = this.z;
    const aw = this.w;
    this.x = ax * bw + aw * bx + ay * bz - az * by;
    this.y = ay * bw + aw * by + az * bx - ax * bz;
    this.z = az * bw + aw * bz + ax * by - ay * bx;
    this.w = aw * bw - ax * bx - ay * by - az * bz;
    return this;
  }

  setFromEuler(euler) {
    const source = euler || {};
    const c1 = Math.cos(toNumber(source.x, 0) / 2);
    const c2 = Math.cos(toNumber(source.y, 0) / 2);
    const c3 = Math.cos(toNumber(source.z, 0) / 2);
    const s1 = Math.sin(toNumber(source.x, 0) / 2);
    const s2 = Math.sin(toNumber(source.y, 0) / 2);
    const s3 = Math.sin(toNumber(source.z, 0) / 2);
    this.x = s1 * c2 * c3 + c1 * s2 * s3;
    this.y = c1 * s2 * c3 - s1 * c2 * s3;
    if (source.order === "YXZ") {
      this.z = c1 * c2 * s3 - s1 * s2 * c3;
      this.w = c1 * c2 * c3 + s1 * s2 * s3;
    } else {
      this.z = c1 * c2 * s3 + s1 * s2 * c3;
      this.w = c1 * c2 * c3 - s1 * s2 * s3;
    }
    return this.normalize();
  }

  toJSON() {
    return { x: this.x, y: this.y, z: this.z, w: this.w };
  }
}

class Matrix4 {
  constructor() {
    this.elements = IDENTITY_ELEMENTS.slice();
  }

  identity() {
    this.elements = IDENTITY_ELEMENTS.slice();
    return this;
  }

  clone() {
    return new Matrix4().copy(this);
  }

  copy(m) {
    if (m && m.elements) this.elements = matrixElements(m);
    return this;
  }

  multiply(m) {
    return this.multiplyMatrices(this, m);
  }

  multiplyMatrices(a, b) {
    const ae = matrixElements(a);
    const be = matrixElements(b);
    const out = new Array(16);
    for (let i = 0; i < 4; i++) {
      for (let j = 0; j < 4; j++) {
        let sum = 0;
        for (let k = 0; k < 4; k++) sum += ae[i + 4 * k] * be[k + 4 * j];
        out[i + 4 * j] = sum;
      }
    }
    this.elements = out;
    return this;
  }

  makeTranslation(x, y, z) {
    this.identity();
    this.elements[12] = toNumber(x, 0);
    this.elements[13] = toNumber(y, 0);
    this.elements[14] = toNumber(z, 0);
    return this;
  }

  makeScale(x, y, z) {
    this.identity();
    this.elements[0] = toNumber(x, 1);
    this.elements[5] = toNumber(y, 1);
    this.elements[10] = toNumber(z, 1);
    return this;
  }

  makeRotationFromEuler(euler) {
    return this.compose({ x: 0, y: 0, z: 0 }, new Quaternion().setFromEuler(euler), { x: 1, y: 1, z: 1 });
  }

  compose(position, quaternion, scale) {
    const p = makeVector(position);
    const s = makeVector(scale, { x: 1, y: 1, z: 1 });
    const q = quaternion || {};
    const x = toNumber(q.x, 0);
    const y = toNumber(q.y, 0);
    const z = toNumber(q.z, 0);
    const w = toNumber(q.w, 1);
    const x2 = x + x;
    const y2 = y + y;
    const z2 = z + z;
    const xx = x * x2;
    const xy = x * y2;
    const xz = x * z2;
    const yy = y * y2;
    const yz = y * z2;
    const zz = z * z2;
    const wx = w * x2;
    const wy = w * y2;
    const wz = w * z2;
    this.elements = [
      (1 - (yy + zz)) * s.x, (xy + wz) * s.x, (xz - wy) * s.x, 0,
      (xy - wz) * s.y, (1 - (xx + zz)) * s.y, (yz + wx) * s.y, 0,
      (xz + wy) * s.z, (yz - wx) * s.z, (1 - (xx + yy)) * s.z, 0,
      p.x, p.y, p.z, 1,
    ];
    return this;
  }

  toJSON() {
    return this.elements.slice();
  }
}

class Box3 {
  constructor(min, max) {
    this.makeEmpty();
    if (min !== undefined && min !== null) this.min = Box3.corner(min);
    if (max !== undefined && max !== null) this.max = Box3.corner(max);
  }

  static corner(value) {
    const v = makeVector(value);
    return new Vector3(v.x, v.y, v.z);
  }

  makeEmpty() {
    this.min = new Vector3();
    this.max = new Vector3();
    this.min.x = this.min.y = this.min.z = Infinity;
    this.max.x = this.max.y = this.max.z = -Infinity;
    return this;
  }

  expandByPoint(p) {
    const point = makeVector(p);
    this.min.x = Math.min(this.min.x, point.x);
    this.min.y = Math.min(this.min.y, point.y);
    this.min.z = Math.min(this.min.z, point.z);
    this.max.x = Math.max(this.max.x, point.x);
    this.max.y = Math.max(this.max.y, point.y);
    this.max.z = Math.max(this.max.z, point.z);
    return this;
  }

  setFromPoints(list) {
    this.makeEmpty();
    for (const point of Array.isArray(list) ? list : []) this.expandByPoint(point);
    return this;
  }

  isFiniteBox() {
    return Number.isFinite(this.min.x) && Number.isFinite(this.max.x);
  }

  getCenter(target) {
    const out = target || new Vector3();
    if (!this.isFiniteBox()) {
      out.x = 0;
      out.y = 0;
      out.z = 0;
      return out;
    }
    out.x = (this.min.x + this.max.x) / 2;
    out.y = (this.min.y + this.max.y) / 2;
    out.z = (this.min.z + this.max.z) / 2;
    return out;
  }

  getSize(target) {
    const out = target || new Vector3();
    if (!this.isFiniteBox()) {
      out.x = 0;
      out.y = 0;
      out.z = 0;
      return out;
    }
    out.x = this.max.x - this.min.x;
    out.y = this.max.y - this.min.y;
    out.z = this.max.z - this.min.z;
    return out;
  }

  containsPoint(p) {
    const point = makeVector(p);
    return point.x >= this.min.x && point.x <= this.max.x &&
      point.y >= this.min.y && point.y <= this.max.y &&
      point.z >= this.min.z && point.z <= this.max.z;
  }
}

class Ray {
  constructor(origin, direction) {
    const o = makeVector(origin);
    const d = makeVector(direction, { x: 0, y: 0, z: -1 });
    this.origin = new Vector3(o.x, o.y, o.z);
    this.direction = new Vector3(d.x, d.y, d.z).normalize();
  }

  at(t, target) {
    const out = target || new Vector3();
    const distance = toNumber(t, 0);
    out.x = this.origin.x + this.direction.x * distance;
    out.y = this.origin.y + this.direction.y * distance;
    out.z = this.origin.z + this.direction.z * distance;
    return out;
  }

  closestPointToPoint(p, target) {
    const point = makeVector(p);
    const along = (point.x - this.origin.x) * this.direction.x +
      (point.y - this.origin.y) * this.direction.y +
      (point.z - this.origin.z) * this.direction.z;
    if (along < 0) {
      const out = target || new Vector3();
      out.x = this.origin.x;
      out.y = this.origin.y;
      out.z = this.origin.z;
      return out;
    }
    return this.at(along, target);
  }
}

// ---- Scenes -------------------------------------------------------------------------------------

export function getLimits(input) {
  return Object.assign({}, LIMITS, input && input.limits ? input.limits : {});
}

export function collectObjects(scene) {
  const found = [];
  const visit = (list) => {
    for (const object of list) {
      if (!isObject(object)) continue;
      found.push(object);
      if (object.kind === "group" && Array.isArray(object.children)) visit(object.children);
    }
  };
  if (Array.isArray(scene.objects)) visit(scene.objects);
  return found;
}

export function selectableObjects(scene, options) {
  const includeGroups = Boolean(options && options.includeGroups);
  return collectObjects(scene).filter((object) => includeGroups || object.kind !== "group");
}

export function ensureTransform(object) {
  if (!isObject(object.transform)) object.transform = {};
  const transform = object.transform;
  if (!isObject(transform.position)) transform.position = { x: 0, y: 0, z: 0 };
  if (!isObject(transform.rotation)) transform.rotation = { x: 0, y: 0, z: 0 };
  if (!isObject(transform.scale) && typeof transform.scale !== "number") transform.scale = { x: 1, y: 1, z: 1 };
  return transform;
}

export function setObjectPosition(object, p) {
  ensureTransform(object).position = makeVector(p);
}

export function getObjectPosition(object) {
  return makeVector(object && object.transform ? object.transform.position : undefined);
}

export function estimateVertices(object) {
  if ((object.kind === "primitive" || object.kind === "mesh") && isObject(object.geometry)) {
    return Math.max(0, Math.round(toNumber(object.geometry.vertexCount, 0)));
  }
  if (object.kind === "gltf" && isObject(object.mesh)) {
    return Math.max(0, Math.round(toNumber(object.mesh.vertexCount, 0)));
  }
  return 0;
}

export function createDiagnostics(scene, input, extraWarnings) {
  const limits = getLimits(input);
  const objects = isObject(scene) ? collectObjects(scene) : [];
  let vertexCount = 0;
  let particleCount = 0;
  let physicsBodyCount = 0;
  for (const object of objects) {
    vertexCount += estimateVertices(object);
    if (object.kind === "particles") particleCount += Math.max(0, Math.round(toNumber(object.particleCount, 0)));
    if (object.physics) physicsBodyCount += 1;
  }
  const metadata = isObject(scene) && isObject(scene.metadata) ? scene.metadata : {};
  const steps = metadata.simulationSteps || metadata.maxSimulationSteps || metadata.physicsSteps || 0;
  const simulationSteps = Math.max(0, Math.round(toNumber(steps, 0)));
  const errors = [];
  if (objects.length > limits.maxObjects) errors.push("too_many_objects:" + objects.length);
  if (vertexCount > limits.maxMeshVertices) errors.push("too_many_vertices:" + vertexCount);
  if (particleCount > limits.maxParticles) errors.push("too_many_particles:" + particleCount);
  if (physicsBodyCount > limits.maxPhysicsBodies) errors.push("too_many_physics_bodies:" + physicsBodyCount);
  if (simulationSteps > limits.maxSimulationSteps) errors.push("too_many_simulation_steps:" + simulationSteps);
  const warnings = Array.isArray(extraWarnings) ? extraWarnings.slice() : [];
  const compositeLayer = (isObject(scene) && scene.compositeLayer) || "underlay";
  if (compositeLayer === "foreground") warnings.push("foreground_composite_is_v2_only");
  return {
    errors,
    warnings,
    objectCount: objects.length,
    vertexCount,
    particleCount,
    physicsBodyCount,
    simulationSteps,
  };
}

// ---- Layout -------------------------------------------------------------------------------------

function countOf(count) {
  return Math.max(0, Math.floor(toNumber(count, 0)));
}

export function gridPositions(count, options) {
  const opts = options || {};
  const total = countOf(count);
  const columns = Math.max(1, Math.round(toNumber(opts.columns, Math.ceil(Math.sqrt(total || 1)))));
  const gap = toNumber(opts.gap, 1.6);
  const center = makeVector(opts.center);
  const rows = Math.ceil(total / columns);
  const positions = [];
  for (let i = 0; i < total; i++) {
    const column = i % columns;
    const row = Math.floor(i / columns);
    positions.push({
      x: center.x + (column - (columns - 1) / 2) * gap,
      y: center.y + toNumber(opts.y, 0),
      z: center.z + (row - (rows - 1) / 2) * gap,
    });
  }
  return positions;
}

export function circlePositions(count, options) {
  const opts = options || {};
  const total = countOf(count);
  const radius = Math.max(0, toNumber(opts.radius, Math.max(1.5, total * 0.3)));
  const center = makeVector(opts.center);
  const startAngle = toNumber(opts.startAngle, 0);
  const axis = opts.axis || "y";
  const positions = [];
  for (let i = 0; i < total; i++) {
    const angle = startAngle + (i / Math.max(1, total)) * Math.PI * 2;
    const a = Math.cos(angle) * radius;
    const b = Math.sin(angle) * radius;
    if (axis === "z") positions.push({ x: center.x + a, y: center.y + b, z: center.z });
    else if (axis === "x") positions.push({ x: center.x, y: center.y + a, z: center.z + b });
    else positions.push({ x: center.x + a, y: center.y, z: center.z + b });
  }
  return positions;
}

export function stackPositions(count, options) {
  const opts = options || {};
  const total = countOf(count);
  const start = makeVector(opts.start);
  const step = makeVector(opts.step, { x: 0, y: 1.25, z: 0 });
  const positions = [];
  for (let i = 0; i < total; i++) {
    positions.push({ x: start.x + step.x * i, y: start.y + step.y * i, z: start.z + step.z * i });
  }
  return positions;
}

function applyPositions(scene, options, place) {
  const objects = selectableObjects(scene, options);
  const positions = place(objects.length, options);
  objects.forEach((object, index) => setObjectPosition(object, positions[index]));
  return scene;
}

const layout = {
  gridPositions,
  circlePositions,
  stackPositions,
  applyGrid(scene, options) {
    return applyPositions(scene, options, gridPositions);
  },
  applyCircle(scene, options) {
    return applyPositions(scene, options, circlePositions);
  },
  applyStack(scene, options) {
    return applyPositions(scene, options, stackPositions);
  },
  fitCameraToObjects(scene, options) {
    const opts = options || {};
    const objects = selectableObjects(scene, opts);
    const box = new Box3().setFromPoints(objects.map(getObjectPosition));
    const center = box.getCenter(new Vector3());
    const size = box.getSize(new Vector3());
    const distance = Math.max(size.x, size.y, size.z, 1) * toNumber(opts.distanceScale, 2.2);
    if (!isObject(scene.camera)) {
      scene.camera = { type: "perspective", position: { x: 0, y: 1.5, z: 6 }, target: { x: 0, y: 0, z: 0 } };
    }
    scene.camera.target = { x: center.x, y: center.y, z: center.z };
    scene.camera.position = {
      x: center.x + toNumber(opts.offsetX, 0),
      y: center.y + toNumber(opts.offsetY, distance * 0.35),
      z: center.z + toNumber(opts.offsetZ, distance),
    };
    return scene;
  },
};

// ---- Random and noise ---------------------------------------------------------------------------

export function makeSeededRandom(seed) {
  const text = String(seed || "three-agent");
  // 32-bit FNV-1a over the UTF-16 code units.
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  h >>>= 0;
  // mulberry32 over that state.
  return function random() {
    h = (h + 0x6D2B79F5) >>> 0;
    let t = h;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function smoothstep(t) {
  return t * t * (3 - 2 * t);
}

export function hashNoise(seed, x, y, z) {
  const text = seed + ":" + Math.floor(x) + ":" + Math.floor(y) + ":" + Math.floor(z);
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return ((h >>> 0) / 4294967295) * 2 - 1;
}

export function valueNoise3D(seed, x, y, z) {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const z0 = Math.floor(z);
  const u = smoothstep(x - x0);
  const v = smoothstep(y - y0);
  const w = smoothstep(z - z0);
  const corner = (dx, dy, dz) => hashNoise(seed, x0 + dx, y0 + dy, z0 + dz);
  const x00 = lerp(corner(0, 0, 0), corner(1, 0, 0), u);
  const x10 = lerp(corner(0, 1, 0), corner(1, 1, 0), u);
  const x01 = lerp(corner(0, 0, 1), corner(1, 0, 1), u);
  const x11 = lerp(corner(0, 1, 1), corner(1, 1, 1), u);
  return lerp(lerp(x00, x10, v), lerp(x01, x11, v), w);
}

const noise = {
  create3D(seed) {
    const text = String(seed || "three-agent");
    return (x, y, z) => valueNoise3D(text, toNumber(x, 0), toNumber(y, 0), toNumber(z, 0));
  },
  simplex3D(seed, x, y, z) {
    return valueNoise3D(String(seed || "three-agent"), toNumber(x, 0), toNumber(y, 0), toNumber(z, 0));
  },
};

// ---- Force-directed placement -------------------------------------------------------------------

const force = {
  solve(nodes, links, options) {
    const opts = options || {};
    const limits = getLimits(opts);
    const random = makeSeededRandom(opts.seed);
    const working = (Array.isArray(nodes) ? nodes : []).slice(0, limits.maxObjects).map((node, index) => {
      const fallback = { x: (random() - 0.5) * 2, y: (random() - 0.5) * 2, z: (random() - 0.5) * 2 };
      return {
        id: (node && node.id) || String(index),
        position: makeVector(node && node.position, fallback),
        velocity: { x: 0, y: 0, z: 0 },
      };
    });
    const iterations = Math.min(1000, Math.max(1, Math.round(toNumber(opts.iterations, 120))));
    const repulsion = toNumber(opts.repulsion, 0.04);
    const centering = toNumber(opts.centering, 0.02);
    const spring = toNumber(opts.spring, 0.01);
    const linkList = Array.isArray(links) ? links : [];
    const byId = new Map(working.map((node) => [node.id, node]));
    for (let step = 0; step < iterations; step++) {
      for (let i = 0; i < working.length; i++) {
        const a = working[i];
        for (let j = i + 1; j < working.length; j++) {
          const b = working[j];
          const dx = a.position.x - b.position.x;
          const dy = a.position.y - b.position.y;
          const dz = a.position.z - b.position.z;
          const distanceSq = dx * dx + dy * dy + dz * dz;
          const push = repulsion / Math.max(0.01, distanceSq);
          const scale = push / (Math.sqrt(distanceSq) || 1);
          a.velocity.x += dx * scale;
          a.velocity.y += dy * scale;
          a.velocity.z += dz * scale;
          b.velocity.x -= dx * scale;
          b.velocity.y -= dy * scale;
          b.velocity.z -= dz * scale;
        }
      }
      for (const link of linkList) {
        const source = byId.get(String(link.source));
        const target = byId.get(String(link.target));
        if (!source || !target) continue;
        const desired = toNumber(link.distance, toNumber(opts.linkDistance, 1.5));
        const dx = target.position.x - source.position.x;
        const dy = target.position.y - source.position.y;
        const dz = target.position.z - source.position.z;
        const length = Math.sqrt(dx * dx + dy * dy + dz * dz);
        const distance = length || 1;
        const scale = ((distance - desired) * spring) / (length || 1);
        source.velocity.x += dx * scale;
        source.velocity.y += dy * scale;
        source.velocity.z += dz * scale;
        target.velocity.x -= dx * scale;
        target.velocity.y -= dy * scale;
        target.velocity.z -= dz * scale;
      }
      for (const node of working) {
        node.velocity.x += -node.position.x * centering;
        node.velocity.y += -node.position.y * centering;
        node.velocity.z += -node.position.z * centering;
        node.position.x += node.velocity.x;
        node.position.y += node.velocity.y;
        node.position.z += node.velocity.z;
        node.velocity.x *= 0.85;
        node.velocity.y *= 0.85;
        node.velocity.z *= 0.85;
      }
    }
    return working.map((node) => ({ id: node.id, position: makeVector(node.position) }));
  },
  apply(scene, options) {
    const opts = options || {};
    const objects = selectableObjects(scene, opts);
    const nodes = objects.map((object) => ({
      id: object.id,
      position: isObject(object.transform) ? object.transform.position : undefined,
    }));
    const solved = new Map(this.solve(nodes, opts.links, opts).map((node) => [node.id, node.position]));
    for (const object of objects) {
      if (solved.has(object.id)) setObjectPosition(object, solved.get(object.id));
    }
    return scene;
  },
};

// ---- Falling bodies -----------------------------------------------------------------------------

const physics = {
  stepBodies(bodies, options) {
    const opts = options || {};
    const gravity = makeVector(opts.gravity, { x: 0, y: -9.81, z: 0 });
    const dt = Math.max(1 / 240, toNumber(opts.dt, 1 / 30));
    const floorY = toNumber(opts.floorY, -2);
    const restitution = clamp(toNumber(opts.restitution, 0.45), 0, 1);
    return (Array.isArray(bodies) ? bodies : []).map((body) => {
      const position = makeVector(body.position);
      const velocity = makeVector(body.velocity);
      if (body.type !== "static") {
        velocity.x += gravity.x * dt;
        velocity.y += gravity.y * dt;
        velocity.z += gravity.z * dt;
        position.x += velocity.x * dt;
        position.y += velocity.y * dt;
        position.z += velocity.z * dt;
        if (position.y < floorY) {
          position.y = floorY;
          velocity.y = Math.abs(velocity.y) * restitution;
        }
      }
      return Object.assign({}, body, { position, velocity });
    });
  },
  solveKeyframes(scene, options) {
    const opts = options || {};
    const limits = getLimits(opts);
    const canvasFps = isObject(scene.canvas) ? scene.canvas.fps : undefined;
    const fps = clamp(Math.round(toNumber(opts.fps, canvasFps || 30)), 1, 120);
    const sceneFrames = toNumber(scene.dur, 0) || fps;
    const durationFrames = clamp(Math.round(toNumber(opts.durationFrames, sceneFrames)), 1, limits.maxSimulationSteps);
    const sampleEvery = Math.max(1, Math.round(toNumber(opts.sampleEveryFrames, Math.max(1, fps / 10))));
    const gravity = makeVector(opts.gravity, { x: 0, y: -9.81, z: 0 });
    const floorY = toNumber(opts.floorY, -2);
    let bodies = selectableObjects(scene, opts)
      .filter((object) => object.physics && object.physics.type !== "static")
      .slice(0, limits.maxPhysicsBodies)
      .map((object) => ({
        id: object.id,
        type: object.physics.type || "dynamic",
        position: getObjectPosition(object),
        velocity: makeVector(isObject(object.metadata) ? object.metadata.initialVelocity : undefined),
      }));
    const keyframes = [];
    for (let frame = 0; frame <= durationFrames; frame++) {
      if (frame % sampleEvery === 0 || frame === durationFrames) {
        for (const body of bodies) {
          keyframes.push({ objectId: body.id, frame, transform: { position: makeVector(body.position) } });
        }
      }
      if (frame < durationFrames) bodies = physics.stepBodies(bodies, { gravity, floorY, dt: 1 / fps });
    }
    if (!isObject(scene.metadata)) scene.metadata = {};
    scene.metadata.simulationSteps = durationFrames;
    return keyframes;
  },
};

// ---- Logs, tools and results --------------------------------------------------------------------

function logText(value) {
  if (typeof value === "string") return value;
  try {
    const text = JSON.stringify(value);
    return text === undefined ? String(value) : text;
  } catch (error) {
    return String(value);
  }
}

export function sanitizeLogs(logs) {
  const lines = [];
  let total = 0;
  for (const entry of (Array.isArray(logs) ? logs : []).slice(0, LIMITS.maxLogEntries)) {
    const line = String(entry).slice(0, 1000);
    if (total + line.length > LIMITS.maxLogChars) break;
    total += line.length;
    lines.push(line);
  }
  return lines;
}

export function createThreeLayoutTools(input, logs) {
  return {
    Vector3,
    Matrix4,
    Euler,
    Quaternion,
    Box3,
    Ray,
    math: {
      Vector3,
      Matrix4,
      Euler,
      Quaternion,
      Box3,
      Ray,
      DEG2RAD: Math.PI / 180,
      RAD2DEG: 180 / Math.PI,
      clamp,
      lerp,
      toVector3: makeVector,
    },
    layout,
    physics,
    force,
    noise,
    clone,
    clamp,
    lerp,
    toVector3: makeVector,
    collectObjects,
    log(...values) {
      if (logs.length >= LIMITS.maxLogEntries) return;
      logs.push(values.map(logText).join(" ").slice(0, 1000));
    },
  };
}

export function normalizeThreeSolverResult(result, input, logs) {
  const source = isObject(input) ? input : {};
  const startedAt = toNumber(source.startedAt, Date.now());
  const mode = source.mode === "animation" ? "animation" : "layout";
  let scene;
  let keyframes = [];
  const warnings = [];
  if (isObject(result) && result.type === "three_scene") {
    scene = result;
  } else if (isObject(result)) {
    if (isObject(result.scene)) scene = result.scene;
    if (Array.isArray(result.keyframes)) keyframes = result.keyframes;
    if (Array.isArray(result.warnings)) for (const warning of result.warnings) warnings.push(String(warning));
  } else if (result !== null && result !== undefined) {
    warnings.push("solver_returned_non_object_result");
  }
  if (scene === undefined) scene = clone(source.scene);
  if (mode === "animation" && keyframes.length === 0) keyframes = physics.solveKeyframes(scene, source);
  const diagnostics = createDiagnostics(scene, source, warnings);
  diagnostics.durationMs = Math.max(0, Date.now() - startedAt);
  if (diagnostics.errors.length > 0) {
    throw new Error("solver_result_exceeds_limits:" + diagnostics.errors.join(","));
  }
  return {
    version: VERSION,
    mode,
    scene,
    keyframes,
    diagnostics,
    warnings: diagnostics.warnings,
    logs: sanitizeLogs(logs),
  };
}
`;
