// Finds a number the member typed that falls back to a fixed number when it cannot be read:
// `parseNumberText(text, language) ?? 0`, `Number(e.target.value) || 0` and the like. Text that is no
// number must be refused on its field (the kit's NumberInput, `typedNumber`), never saved as 0.
import ts from 'typescript';

// Functions that read a number out of typed text ("parse" as a helper handed in is named).
const READERS = new Set(['parse', 'parseNumberText', 'readNumber', 'typedNumber', 'parseQuantity', 'parseDay', 'Number', 'parseFloat', 'parseInt']);

const isFallback = (node) => {
  let n = node;
  if (ts.isParenthesizedExpression(n)) n = n.expression;
  if (ts.isPrefixUnaryExpression(n) && n.operator === ts.SyntaxKind.MinusToken) n = n.operand;
  if (ts.isNumericLiteral(n)) return true;
  if (ts.isIdentifier(n) && (n.text === 'NaN' || n.text === 'Infinity')) return true;
  return ts.isPropertyAccessExpression(n) && n.expression.getText() === 'Number' && /^(NaN|MAX_VALUE|MIN_VALUE|POSITIVE_INFINITY|NEGATIVE_INFINITY)$/.test(n.name.text);
};

const calleeName = (call) => {
  const e = call.expression;
  if (ts.isIdentifier(e)) return e.text;
  if (ts.isPropertyAccessExpression(e)) return e.name.text;
  return null;
};

/** Whether the expression reads typed text: a reader's call, a helper that wraps one, a field's value or a variable holding one. */
function readsTyped(node, readers, holds) {
  let found = false;
  const visit = (n) => {
    if (found) return;
    if (ts.isCallExpression(n) && readers.has(calleeName(n) ?? '')) found = true;
    else if (ts.isPropertyAccessExpression(n) && /^(value|valueAsNumber)$/.test(n.name.text) && /\b(target|currentTarget)$/.test(n.expression.getText())) found = true;
    else if (ts.isIdentifier(n) && holds(n)) found = true;
    // A function written inside the operand is not its value.
    else if (!ts.isArrowFunction(n) && !ts.isFunctionExpression(n)) ts.forEachChild(n, visit);
  };
  visit(node);
  return found;
}

const never = () => false;

/**
 * @param {Array<{ file: string, text: string }>} sources
 * @returns {string[]} one line per fallback: file:line: the expression
 */
export function findNumberFallbacks(sources) {
  // One program over the sources alone, for what each name refers to within its file.
  const files = new Map(sources.map((s) => [s.file, s.text]));
  const options = { noLib: true, noResolve: true, types: [], jsx: ts.JsxEmit.Preserve, target: ts.ScriptTarget.Latest };
  const host = ts.createCompilerHost(options);
  host.getSourceFile = (name, version) => (files.has(name) ? ts.createSourceFile(name, files.get(name), version, true) : undefined);
  host.fileExists = (name) => files.has(name);
  host.readFile = (name) => files.get(name);
  const program = ts.createProgram([...files.keys()], options, host);
  const checker = program.getTypeChecker();

  const problems = [];
  for (const { file } of sources) {
    const sf = program.getSourceFile(file);
    if (!sf) continue;
    // The file's own helpers that return a reader's result, to a fixed point.
    const readers = new Set(READERS);
    for (let grew = true; grew; ) {
      grew = false;
      const visit = (n) => {
        if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.initializer && (ts.isArrowFunction(n.initializer) || ts.isFunctionExpression(n.initializer))) {
          if (!readers.has(n.name.text) && readsTyped(n.initializer.body, readers, never)) {
            readers.add(n.name.text);
            grew = true;
          }
        }
        if (ts.isFunctionDeclaration(n) && n.name && n.body && !readers.has(n.name.text)) {
          const returns = [];
          const collect = (m) => {
            if (ts.isReturnStatement(m) && m.expression) returns.push(m.expression);
            if (!ts.isFunctionLike(m)) ts.forEachChild(m, collect);
          };
          ts.forEachChild(n.body, collect);
          if (returns.some((r) => readsTyped(r, readers, never))) {
            readers.add(n.name.text);
            grew = true;
          }
        }
        ts.forEachChild(n, visit);
      };
      visit(sf);
    }
    // A name whose declaration is given a reader's result.
    const holds = (id) => {
      const decl = checker.getSymbolAtLocation(id)?.valueDeclaration;
      return !!decl && ts.isVariableDeclaration(decl) && !!decl.initializer && ts.isCallExpression(decl.initializer) && readers.has(calleeName(decl.initializer) ?? '');
    };
    const visit = (n) => {
      if (
        ts.isBinaryExpression(n) &&
        (n.operatorToken.kind === ts.SyntaxKind.QuestionQuestionToken || n.operatorToken.kind === ts.SyntaxKind.BarBarToken) &&
        isFallback(n.right) &&
        readsTyped(n.left, readers, holds)
      ) {
        const { line } = sf.getLineAndCharacterOfPosition(n.getStart(sf));
        problems.push(`${file}:${line + 1}: ${n.getText(sf).replace(/\s+/g, ' ')}`);
      }
      ts.forEachChild(n, visit);
    };
    visit(sf);
  }
  return problems;
}
